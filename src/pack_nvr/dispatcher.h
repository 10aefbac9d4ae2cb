// The task command dispatcher: runs one remote task command ("word#arg#arg..."), handling the file, log, UPS
// self-test, shell, bandwidth and schedule words itself and forwarding every other word to the NVR driver frame.
// Also the small file utilities it uses (checkLog, tail, listMediaFiles, isValidMediaFile).
//
// Threads: CallCMD runs on a task-command thread of the control-message handler (several at once) or on the
// publisher's daily-request thread. SetDispatcherHooks is called once by main before any command runs; the file
// utilities may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace pack_nvr {

// Operations that live in packages above or beside this one; main wires them at start-up. A word whose hook is
// unset prints "<word>: not available" and does nothing else.
struct DispatcherHooks {
  // Sends an operator command to the UPS through the site microcontroller; returns an error text or "".
  std::function<std::string(const std::string& command)> CustomCMD;
  // Reloads the schedule from the backend.
  std::function<void()> DoScheduler;
  // Uploads a JSON log file to the backend and empties it.
  std::function<void(const std::string& fileName)> ManageCustomLog;
  // The bandwidth report of a network interface.
  std::function<std::string(const std::string& interfaceName)> UpdateBandwidth;
  // The NVR driver frame; unset means pack_nvr::GetNVR_Exec (tests put a recorder here).
  std::function<std::string(const std::string& word, const std::string& text, bool blPubNow)> NvrExec;
};
void SetDispatcherHooks(DispatcherHooks hooks);

// The setting that bounds an operator's shell command (command_app), in seconds; the child and what it started
// are killed when it runs longer. Unset, zero or negative means the default.
inline constexpr const char* kCommandAppTimeoutKey = "monstats.app.command-timeout";
inline constexpr std::chrono::seconds kDefaultCommandAppTimeout{600};

// Runs one task command: `word` is the first "#"-field of `text`. `suppressed` turns off the NVR frame's own
// reply publication (the daily recording-day request). `echo` marks a text that this program itself published on
// the command topic and received back: it goes to the NVR frame as an unlisted word with publishing off, never
// to the words handled here, so a reply can never feed itself.
void CallCMD(const std::string& word, const std::string& text, bool suppressed, bool echo = false);

// Refreshes, from the configuration, SiteID of the status record and Ip, Username, Password, Tipe of the NVR
// connection settings (before every task command and at the start of the publisher).
void RefreshSettingsFromConfig();

// The reply topic of the log words: the publish topic with every "msg" replaced by "cmd".
std::string ReplyTopic();

// The last 1000 lines of a file joined with "\n"; "" and an error text on failure (printed here as well).
std::string checkLog(const std::string& path, std::string& error);

// The last n lines of an open file, in order. A line ends at "\n" (a "\r" before it is dropped); the last line
// needs none. A line longer than 64 KiB is an error ("bufio.Scanner: token too long"). Memory stays bounded by
// n lines of at most 64 KiB each.
std::vector<std::string> tail(std::FILE* f, size_t n, std::string& error);
inline constexpr size_t kMaxLineBytes = 64 * 1024;

struct FileInfo {
  std::string FileName;    // "file_name": base name
  std::string LastUpdate;  // "last_update": local "2006-01-02 15:04:05 MST-07:00"
  int64_t mtime = 0;       // seconds since the epoch, for ordering
};

// Media files under `dir` (recursive, each directory's entries in name order, symbolic links not followed),
// sorted by modification second, oldest first. Stops at the first entry that cannot be read, with its error.
std::vector<FileInfo> listMediaFiles(const std::string& dir, std::string& error);

// True when the lower-cased path ends with one of the media suffixes ("jpg" without a dot: any name ending in jpg).
bool isValidMediaFile(const std::string& path);

// The JSON of a media list, indented by two blanks per level ("null" for an empty list).
std::string MediaListJSON(const std::vector<FileInfo>& files);

}  // namespace pack_nvr
