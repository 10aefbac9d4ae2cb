// The MQTT link and the control messages.
//
// MyMQTT_Connect creates the one client of the process (Eclipse Paho), registers it with varmq as the publisher,
// and returns once the first connection is made. `mqtt.server` may name several brokers; each attempt tries them
// in turn, starting after the one that went away last; with `mqtt.tls.enabled` every broker is reached over TLS
// with its certificate and name checked. The link makes its own attempts, with random waits (backoff.h), so that
// many sites that lost a broker together do not come back in lockstep.
//
// Paho calls its handlers on one library thread; they only record the link state and hand work over, so that
// thread never blocks. The link has no thread of its own while idle: a qv-mqtt thread lives while incoming
// messages wait and hands them to messagePubHandler one at a time, in order; a qv-mqtt-link thread lives while the
// link is down (it makes the attempts) and while a new connection is subscribed (_sub) and reported. A message
// handler that blocks (a control word waiting for its program) therefore never holds up a reconnection. Task
// commands run on qv-cmd threads of a bounded pool (at most kMaxRunningTaskCommands at once,
// kMaxQueuedTaskCommands waiting, the rest dropped with a log line).
//
// Threads: MyMQTT_Connect from start-up; SetControlHooks from main before it; messagePubHandler and _execCommand
// on the qv-mqtt thread (tests call them directly); the queries from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "helpers/clock.h"
#include "varmq/var.h"

namespace broker {

// The last dispatched task command (the repeat filter's memory).
struct LogCommandStruct {
  std::string Command;        // first "#"-field of the last dispatched task command
  int64_t CommandNo = 0;      // not used
  helpers::TimePoint Time{};  // when it was dispatched; zero until the first dispatch
};

// Repeat interval of the task-command filter.
inline constexpr std::chrono::seconds kRepeatInterval{10};
// Task commands running at once, and waiting beyond those; a command beyond both is dropped with a log line.
inline constexpr size_t kMaxRunningTaskCommands = 8;
inline constexpr size_t kMaxQueuedTaskCommands = 64;
// Bytes of queued task commands and of queued incoming messages kept at most (a burst of large payloads).
inline constexpr size_t kMaxQueuedBytes = 16 << 20;
// Incoming messages waiting for the control-message handler; beyond this they are dropped with a log line.
inline constexpr size_t kMaxInboxMessages = 1024;

// The settings of the link, from the configuration (read once, at start).
varmq::MQTTConfig getVarSet();

// Creates the client, connects, and returns when the first connection is made (retried every 30 s meanwhile).
// Guarded: a failure that is not retried (a client that cannot be created) is printed as "Recovered from panic:"
// and start-up goes on without a link.
void MyMQTT_Connect();

// Link state as the handlers saw it.
enum class LinkState { NotCreated, Connecting, Connected, Reconnecting };
LinkState GetLinkState();

// The control-message handler: control words at once, everything else through _execCommand.
void messagePubHandler(const std::string& topic, std::string_view payload);
// Repeat filter, settings refresh and dispatch of one task command on the task pool.
void _execCommand(const std::string& message);

// A copy of the repeat filter's memory.
LogCommandStruct GetLogCommand();

// Waits until no task command runs or waits (false after the time-out).
bool WaitForTaskCommands(std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace broker
