// The cron scheduler of the log housekeeping (five fields) and of the task scheduler (six fields, seconds first).
//
// Expressions: minute hour day-of-month month day-of-week, with a leading seconds field in the six-field form.
// Each field takes "*", "?" (day fields), numbers, ranges "a-b", steps "*/n", "a-b/n", "a/n", and lists of these
// separated by commas; months and week days also by their English three-letter names (JAN, mon, ...), and week
// day 7 is Sunday like 0. When both day fields are restricted a day matches either; when one is "*" or "?" only
// the other counts.
//
// Times are local (the process time zone, TZ). Every matching local clock time fires exactly once: a clock time
// that occurs twice when the clocks go back fires at its first occurrence, and clock times skipped when the clocks
// go forward fire together, once, at the moment the clocks jump (so a daily job never runs twice nor is lost on a
// changeover day).
//
// Threads: every job of every scheduler runs on one timer thread (helpers::Timer, the agent's shared one by
// default), which waits with helpers::SleepUntil so a fake clock drives it. A job must therefore be short: work
// that may block (network, uploads, waiting) is handed to a worker by the job. A job's runs never overlap; a run
// that overruns one or more fire times is followed at once by one catch-up run, and fire times missed beyond that
// are skipped. An exception escaping a run is printed as "Recovered from panic:" and the job keeps its schedule.
// Every method may be called from any thread, also from inside a job (a job may remove itself).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/clock.h"
#include "helpers/timer.h"

namespace handler {

// One parsed expression.
class CronSchedule {
 public:
  // Parses `expr`; on failure returns nullopt and sets `error` (for example "expected exactly 5 fields, found 4:
  // [* * * *]" or "end of range (61) above maximum (59): 0-61").
  static std::optional<CronSchedule> Parse(std::string_view expr, bool withSeconds, std::string& error);

  // The first fire time strictly after `after` (whole seconds), or nullopt when none comes within five years
  // (such as the 30th of February).
  std::optional<helpers::TimePoint> Next(helpers::TimePoint after) const;

  // True when the local clock time `t` (whole seconds) matches every field.
  bool Matches(helpers::TimePoint t) const;

  // A local clock time (used by the implementation).
  struct Wall;

 private:
  bool dayMatches(int year, int month, int day) const;
  std::optional<Wall> nextWall(const Wall& from) const;

  std::bitset<60> sec_, min_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // 1..31
  std::bitset<13> month_;  // 1..12
  std::bitset<7> dow_;     // 0 Sunday .. 6 Saturday
  bool domStar_ = false, dowStar_ = false;
};

class Cron {
 public:
  using EntryID = int;
  // A job is handed the fire time its run belongs to (for a catch-up run, the missed fire time).
  using Job = std::function<void(helpers::TimePoint firedAt)>;

  // The jobs run on `timer` (nullptr: the agent's shared timer).
  explicit Cron(bool withSeconds, helpers::Timer* timer = nullptr);
  ~Cron();  // stops every job and waits for a running one
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job; returns its id (from 1, never reused), or 0 with `error` when the expression is refused.
  EntryID AddFunc(std::string_view expr, Job job, std::string& error);
  EntryID AddFunc(std::string_view expr, std::function<void()> job, std::string& error);
  // Removes a job: it fires no more. A run in progress finishes first (unless the caller is that run).
  void Remove(EntryID id);
  // Starts the jobs; starting a running scheduler changes nothing.
  void Start();
  bool Running();
  // Stops every job (waiting for a run in progress); the jobs stay registered and Start starts them again.
  void Stop();

  size_t Size();
  bool Has(EntryID id);
  // The next fire time of a job, nullopt for an unknown id or a schedule that never fires.
  std::optional<helpers::TimePoint> NextRun(EntryID id);

 private:
  struct Entry;
  void startEntry(const std::shared_ptr<Entry>& e);

  const bool withSeconds_;
  helpers::Timer& timer_;
  std::mutex mu_;
  std::map<EntryID, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  EntryID nextId_ = 1;                                 // guarded by mu_
  bool running_ = false;                               // guarded by mu_
};

}  // namespace handler
