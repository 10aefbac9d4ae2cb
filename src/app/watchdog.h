// The service manager's readiness and watchdog notifications, and the liveness of the agent's main loops.
//
// The agent runs under systemd with Type=notify and WatchdogSec: it says READY=1 once the first broker connection
// is made, and from then on a pinger thread ("qv-watchdog") sends WATCHDOG=1 every quarter of the watchdog
// interval, but only while every watched loop has beaten (Heartbeat) within the last half interval. A loop that
// hangs or has ended therefore stops the pings, and systemd restarts the agent.
//
// A loop that waits on work with a bound of its own (the publisher's daily NVR request) says so with BusyUntil:
// until that bound it counts as beating, so a slow peer never costs a restart; past it, the loop is silent like
// any stuck loop, so a wait that outlives its bound (a deadlock, a budget not kept) still ends in a restart.
//
// The notifications are the sd_notify datagram protocol spoken directly (one unix datagram per message to
// $NOTIFY_SOCKET, a path or an abstract name starting with "@"), so the agent needs no libsystemd. Outside systemd
// (no NOTIFY_SOCKET) everything here is a no-op apart from recording heartbeats.
//
// Threads: Heartbeat from any loop's thread (a lock and a map look-up; meant for every pass); StartWatchdog from
// main once, after the first broker connection; the pinger runs on a thread of its own; the rest from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The status publisher's loop (PublishDataToMQ beats once per pass, that is about once per second).
inline constexpr std::string_view kPublisherLoop = "publisher";

// Sends one notification ("READY=1", "WATCHDOG=1", "STATUS=...") to the socket named by $NOTIFY_SOCKET.
// False when there is no socket to send to or the send failed.
bool SdNotify(std::string_view state);

// The watchdog interval systemd asks for ($WATCHDOG_USEC, for this process when $WATCHDOG_PID is set); empty when
// the watchdog is off or the values are not usable.
std::optional<std::chrono::microseconds> WatchdogInterval();

// Records that `loop` has run a pass now (and ends a BusyUntil). A loop not watched yet becomes watched.
void Heartbeat(std::string_view loop);

// Records that `loop` is inside bounded work that ends by `until`: it counts as beating until then. The next
// Heartbeat ends the busy spell.
void BusyUntil(std::string_view loop, std::chrono::system_clock::time_point until);

// Watches `loops` (as if each had beaten now), sends READY=1 and, when systemd asks for a watchdog, starts the
// pinger. Calling it again only adds loops.
void StartWatchdog(const std::vector<std::string>& loops);

}  // namespace app
