// The program log and the two print channels.
//
// Log lines: before the log file is set up they go to standard error headed by "YYYY/MM/DD HH:MM:SS "; once the
// local log files point the log at logs/all.log (handler::InitLog), they go only there, headed by
// "YYYY/MM/DD HH:MM:SS.ffffff file.cpp:LINE: ". Several values are joined by one blank.
// Printed lines go to standard output without any head; they never reach the log file.
// All functions may be called from any thread; each line is written with a single write call under one lock.
//
// The log cannot be flooded: a line longer than 16 KiB is cut with its full size noted (peer texts are cut much
// shorter at their call sites, through PeerText), and a call site that logs the same line again within a minute
// of writing it is counted instead of written. The count goes out as "<line> (repeated N times in the last
// minute)" once the minute has ended (with the next line logged, or when the minute job points the log at its
// file again), or at once when that site logs a different line. The minute is read from the process clock; at
// most 256 call sites are remembered, the one whose minute began first making room (its count written).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace helpers {

// Joins the values' text forms with one blank, like a line of several values.
template <typename... Args>
std::string Join(Args&&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += fmt::format("{}", std::forward<Args>(args)), first = false), ...);
  return out;
}

namespace log {

// Writes one log line with the source position of the call.
void Write(const char* file, int line, std::string_view message);

// Points the log at an open file descriptor (appending); the previous file is closed once replaced.
// A negative descriptor makes the log drop lines until the next call (a failed open, as the log files expect).
void SetOutputFd(int fd);
// Back to standard error with the short head, repeat counts forgotten (tests use it to reset the logger).
void ResetToStderr();
// The span within which a call site's identical lines are counted instead of written (a minute). Tests that count
// every line of a repeated event set zero; ResetToStderr restores the minute.
void SetRepeatWindow(std::chrono::system_clock::duration window);
// True once the log writes to a file.
bool WritesToFile();

}  // namespace log

// Standard output, no head. Println adds a line break; Print writes the text as it is.
void Print(std::string_view text);
template <typename... Args>
void Println(Args&&... args) {
  Print(Join(std::forward<Args>(args)...) + "\n");
}
// Standard error, no head.
void EPrint(std::string_view text);
template <typename... Args>
void EPrintln(Args&&... args) {
  EPrint(Join(std::forward<Args>(args)...) + "\n");
}

}  // namespace helpers

// QLOG("error :", err) logs "error : <err>" with this file and line in the head.
#define QLOG(...) ::helpers::log::Write(__FILE__, __LINE__, ::helpers::Join(__VA_ARGS__))
// QLOGF("MQTT Connect lost: {}", err) logs a formatted line (fmt syntax).
#define QLOGF(...) ::helpers::log::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
