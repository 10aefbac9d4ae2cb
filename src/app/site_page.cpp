// The site page's document: one row per value, each with its unit and a plain-words state.
#include "app/site_page.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "app/site_charts.h"
#include "encoding/json_writer.h"
#include "helpers/fd.h"
#include "helpers/peer_text.h"
#include "pack_nvr/frame.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Turns copies of the agent's records into the JSON document of the site page. SitePage::Json
// gathers the inputs: it copies the status record first, since the recorder's address and family
// come from it, then the site record and the publish window, and last probes the recorder over
// TCP. SiteJson then runs one builder per section; each turns its part of the inputs into rows
// with a state of ok, fault or unknown, and the summary is worked out from those states alone. The
// probe is the only shared state here: its last result is kept under a mutex and reused for a
// short time, while the builders work on the copied inputs.
constexpr const char* kOk = "ok";
constexpr const char* kFault = "fault";
constexpr const char* kUnknown = "unknown";

// A UPS reading older than this is shown as not current.
constexpr auto kUpsStale = 60s;
// The microcontroller sends a line at least every 15 s while it works (the UPS answers the poller).
constexpr auto kSerialSilent = 60s;
// Sensors report at their own pace; a reading older than this is not current.
constexpr auto kSensorStale = 10min;
// Peer texts on the page: enough for a model name or an error, never a page of a hostile answer.
constexpr size_t kPeerCut = 160;

// One line of the page. The state holds one of the three state constants, and SiteJson picks out
// some rows by id for the summary, so renaming such an id there or here changes what the summary
// reports.
struct Row {
  std::string id;
  std::string label;
  std::string value;
  std::string detail;
  std::string state;
};

// Rows appear in the document in the order they are pushed; the title also prefixes the row's
// label in the summary, as in "UPS: Status".
struct Section {
  std::string id;
  std::string title;
  std::vector<Row> rows;
};

std::string peer(std::string_view text) { return helpers::PeerText(text, kPeerCut); }

// The notification texts end in "<br>" for the backend's pages; the site page shows plain words.
std::string withoutBreaks(std::string text) {
  // The search starts from the beginning after each cut, so a tag that forms only when its middle
  // is removed goes too: "<b<br>r>" becomes "<br>" and then an empty text.
  for (size_t at = text.find("<br>"); at != std::string::npos; at = text.find("<br>")) {
    text.erase(at, 4);
  }
  return text;
}

// Reads the number at the start of a text and ignores what follows: "26 % of 1987M" gives 26 and
// "012" gives 12, while a text without a leading number gives no value. from_chars does not skip
// spaces itself, hence the loop, and it does not depend on the locale.
std::optional<double> number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr == text.data()) {
    return std::nullopt;
  }
  return v;
}

// localtime_r fills the caller's own buffer; localtime would share one between the console's
// workers.
std::tm localTm(helpers::TimePoint t) {
  const std::time_t secs = helpers::SysClock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// "10:02:03" today, "2024-05-01 10:02" on another day.
std::string clockText(helpers::TimePoint t, helpers::TimePoint now) {
  const std::tm a = localTm(t);
  const std::tm b = localTm(now);
  char buf[32];
  // The day of the year repeats every year, so the year has to match as well.
  const bool today = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
  std::strftime(buf, sizeof buf, today ? "%H:%M:%S" : "%Y-%m-%d %H:%M", &a);
  return buf;
}

// "12 s", "5 min", "3 h", "2 days".
std::string spanText(helpers::Duration d) {
  // A time slightly ahead of now counts as 0 s instead of showing a negative age. Each unit is
  // kept until two of the next are full, so the text never reads "1 days": 119 gives "119 s", 120
  // gives "2 min", 7200 gives "2 h" and 172800 gives "2 days".
  const auto s = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 120) {
    return std::to_string(s) + " s";
  }
  if (s < 2 * 3600) {
    return std::to_string(s / 60) + " min";
  }
  if (s < 2 * 86400) {
    return std::to_string(s / 3600) + " h";
  }
  return std::to_string(s / 86400) + " days";
}

// "10:02:03 (5 s ago)".
std::string whenText(const models::Time& t, helpers::TimePoint now) {
  return clockText(t.tp, now) + " (" + spanText(now - t.tp) + " ago)";
}

// The fresh state applies up to and including the limit; with a limit of 10 minutes, a reading
// exactly 10 minutes old still counts. A zero time means there was no reading, so it is tested
// before any age is computed.
std::string stateOfAge(const models::Time& t, helpers::TimePoint now, helpers::Duration stale, const char* fresh) {
  if (t.IsZero()) {
    return kUnknown;
  }
  return now - t.tp > stale ? kUnknown : fresh;
}

// ---- sections ----

Section links(const SiteInputs& in) {
  Section s{"links", "Links", {}};
  const auto& b = in.facts.broker;
  Row broker{"broker", "Broker", "", "", kUnknown};
  // A zero time while not connected means there has been no connection state to report yet, which
  // is unknown and not a fault. Otherwise the same field dates the connection or its loss,
  // depending on the flag.
  if (b.connected) {
    broker.value = "connected since " + clockText(b.since.tp, in.now) + " (" + spanText(in.now - b.since.tp) + ")";
    broker.state = kOk;
  } else if (!b.since.IsZero()) {
    broker.value =
        "not connected since " + whenText(b.since, in.now) + (b.lostCause.empty() ? "" : ": " + peer(b.lostCause));
    broker.state = kFault;
  } else {
    broker.value = "not connected yet";
  }
  if (!b.address.empty()) {
    broker.detail = peer(b.address) + (b.tls ? ", over TLS (certificate and name checked)" : ", without TLS");
  }
  s.rows.push_back(std::move(broker));

  const auto& k = in.facts.backend;
  Row backend{"backend", "Backend", "no request yet", "", kUnknown};
  if (!k.at.IsZero()) {
    // The error is looked at first, because without an answer the status says nothing. With an
    // answer, only 400 and above is a fault: 302 is ok, 404 is not.
    if (!k.error.empty()) {
      backend.value = "no answer: " + peer(k.error);
      backend.state = kFault;
    } else if (k.status >= 400) {
      backend.value = "answered HTTP " + std::to_string(k.status) + " (an error)";
      backend.state = kFault;
    } else {
      backend.value = "answered HTTP " + std::to_string(k.status);
      backend.state = kOk;
    }
    backend.detail = "last request " + peer(k.request) + " at " + whenText(k.at, in.now);
  }
  s.rows.push_back(std::move(backend));

  Row window{"publish", "Publish window", "", "", kOk};
  // Open and closed are both normal, so this row stays ok and never reaches the summary.
  if (in.window.PublishMqttUntil > in.now) {
    window.value = "open until " + clockText(in.window.PublishMqttUntil, in.now) + " (" +
                   spanText(in.window.PublishMqttUntil - in.now) + " left)";
    window.detail = "the status record is published to the broker";
  } else {
    window.value = "closed";
    window.detail = "the status record is published while the operations centre asks for it";
  }
  s.rows.push_back(std::move(window));
  return s;
}

Section recorder(const SiteInputs& in) {
  Section s{"recorder", "Recorder", {}};
  const auto& nvr = in.data.NVRData;
  Row family{"nvr.family", "Family", "not known yet", "the backend names it at the site lookup", kUnknown};
  if (!in.nvrFamily.empty()) {
    family.value = peer(in.nvrFamily);
    family.detail.clear();
    // A family that was named but is not in the table is a fault; one not named yet stays unknown.
    // The default hint about the site lookup is cleared above because it only fits the second
    // case.
    family.state = pack_nvr::FindFamily(in.nvrFamily) != nullptr ? kOk : kFault;
    if (family.state == kFault) {
      family.detail = "not a family the agent knows (hikvision, gsb, huawei, spc)";
    }
  }
  s.rows.push_back(std::move(family));
  s.rows.push_back(Row{"nvr.address", "Address", in.nvrAddress.empty() ? "not known yet" : peer(in.nvrAddress), "",
                       in.nvrAddress.empty() ? kUnknown : kOk});

  const auto& last = in.facts.nvr;
  Row state{"nvr.state", "State", "not asked yet", "", kUnknown};
  // The order of the tests matters. A failed probe outranks the last command, so a recorder that
  // has just been unplugged shows as a fault even though its last command succeeded. When no probe
  // was made, as for a host name, the last command alone decides.
  if (in.nvrReach && !in.nvrReach->ok) {
    state.value = "not reachable: " + peer(in.nvrReach->error);
    state.state = kFault;
  } else if (last.at.IsZero()) {
    state.value = in.nvrReach ? "reachable, not asked yet" : "not asked yet";
  } else if (!last.error.empty()) {
    state.value = "does not answer: " + peer(withoutBreaks(last.error));
    state.state = kFault;
  } else {
    state.value = "answers";
    state.state = kOk;
  }
  // Filled in whatever the state is, so a recorder in fault still shows when it was last fully
  // queried and which model it is.
  if (!nvr.Dt.IsZero()) {
    state.detail = "last full query " + whenText(nvr.Dt, in.now);
  }
  if (!nvr.DeviceInfo.Model.empty()) {
    state.detail += (state.detail.empty() ? "" : "; ") + peer(nvr.DeviceInfo.Model) +
                    (nvr.DeviceInfo.Firmware.empty() ? "" : ", firmware " + peer(nvr.DeviceInfo.Firmware));
  }
  s.rows.push_back(std::move(state));

  const auto& st = nvr.StorageInfo;
  Row disk{"nvr.disk", "Disk", "not known yet", "", kUnknown};
  if (!st.DiskStatus.empty()) {
    // Only the copy is lowered for the comparison; the page shows the recorder's own spelling. The
    // lambda takes an unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::string status = st.DiskStatus;
    std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) { return std::tolower(c); });
    disk.state = status == "ok" || status == "normal" ? kOk : kFault;
    disk.value = peer(st.DiskStatus);
    // Guards the division when no capacity is known. 250 free of 1000 gives "25 % free", and the
    // clamp keeps inconsistent figures within 0 to 100.
    if (st.Capacity > 0) {
      disk.detail = std::to_string(std::clamp<int64_t>(st.FreeSpace * 100 / st.Capacity, 0, 100)) + " % free";
    }
  }
  s.rows.push_back(std::move(disk));

  if (nvr.CamInfo) {
    for (const auto& ch : *nvr.CamInfo) {
      // The comparison is exact, so any other spelling, or an empty status, makes the channel a
      // fault.
      const bool online = ch.Status == "Online";
      // A recorder that names its channels by number only gives no name worth showing twice.
      const std::string id = std::to_string(ch.ChannelId);
      const bool named = !ch.Channel.empty() && ch.Channel != id;
      s.rows.push_back(Row{"nvr.channel." + id, "Channel " + id + (named ? " " + peer(ch.Channel) : ""),
                           online ? "online" : (ch.Status.empty() ? "no state" : peer(ch.Status)), "",
                           online ? kOk : kFault});
    }
  }

  Row command{"nvr.command", "Last command", "none yet", "", kUnknown};
  if (!last.at.IsZero()) {
    command.value = peer(last.command.empty() ? "(empty)" : last.command) +
                    (last.error.empty() ? ": done" : ": failed, " + peer(withoutBreaks(last.error)));
    command.detail = whenText(last.at, in.now);
    command.state = last.error.empty() ? kOk : kFault;
  }
  s.rows.push_back(std::move(command));
  return s;
}

Section serialLine(const SiteInputs& in) {
  Section s{"serial", "Serial line", {}};
  const auto& sl = in.facts.serial;
  Row port{"serial.port", "Port", "not opened yet", "", kUnknown};
  // The time dates the current condition in both branches: open since then, or failed since then
  // with the problem as text. A closed port with a zero time has not been tried yet and stays
  // unknown.
  if (sl.open) {
    port.value = peer(sl.port) + ", open";
    port.detail = "since " + whenText(sl.since, in.now);
    port.state = kOk;
  } else if (!sl.since.IsZero()) {
    port.value = (sl.port.empty() ? std::string("no port") : peer(sl.port)) + ": " + peer(sl.problem);
    port.detail = "since " + whenText(sl.since, in.now);
    port.state = kFault;
  }
  s.rows.push_back(std::move(port));

  Row line{"serial.line", "Last line", "nothing received yet", "", kUnknown};
  if (!sl.lastLineAt.IsZero()) {
    line.value = peer(sl.lastLine);
    line.detail = "received " + whenText(sl.lastLineAt, in.now);
    // Silence is a fault only while the port is open. With the port closed no line can arrive, so
    // this row turns unknown and the port row carries the fault.
    const bool silent = in.now - sl.lastLineAt.tp > kSerialSilent;
    line.state = !silent ? kOk : (sl.open ? kFault : kUnknown);
    if (silent && sl.open) {
      line.detail = "nothing received for " + spanText(in.now - sl.lastLineAt.tp);
    }
  }
  s.rows.push_back(std::move(line));
  return s;
}

// The UPS flags as the agent decoded them, in words; `alarm` set when one of them is a fault.
std::string upsWords(const models::UPSDataInfo& u, bool& alarm) {
  // The words appear in table order, and any value other than 0 counts as set. With UtilityFail
  // and BeeperOn set the result is "mains failure, beeper on" with the alarm raised; with Bypass
  // alone it is "bypass on" without an alarm.
  const struct {
    int64_t v;
    const char* word;
    bool fault;
  } flags[] = {{u.UtilityFail, "mains failure", true},
               {u.LowBat, "battery low", true},
               {u.BatteryFail, "battery failure", true},
               {u.UPSFail, "UPS failed", true},
               {u.Overload, "overload", true},
               {u.Bypass, "bypass on", false},
               {u.UPSOn, "UPS on", false},
               {u.TestInProgress, "self-test running", false},
               {u.BeeperOn, "beeper on", false}};
  std::string words;
  alarm = false;
  for (const auto& f : flags) {
    if (f.v != 0) {
      words += (words.empty() ? "" : ", ") + std::string(f.word);
      alarm = alarm || f.fault;
    }
  }
  return words.empty() ? "normal" : words;
}

Section ups(const SiteInputs& in) {
  Section s{"ups", "UPS", {}};
  const auto& u = in.data.UPSData;
  // "Never" is kept apart from "stale" because a zero time would otherwise yield a meaningless age
  // of many years.
  const bool never = u.LastUpdateData.IsZero();
  const bool stale = !never && in.now - u.LastUpdateData.tp > kUpsStale;
  const std::string age = never ? "" : "reading of " + whenText(u.LastUpdateData, in.now);

  Row status{"ups.status", "Status", "no answer from the UPS yet", "", kUnknown};
  if (!never) {
    bool alarm = false;
    status.value = upsWords(u, alarm);
    status.state = alarm ? kFault : kOk;
    status.detail = age;
    // A UPS that has stopped answering is a fault even if its last flags were normal. Those flags
    // stay in the text, after the length of the silence.
    if (stale) {
      status.value = "no answer for " + spanText(in.now - u.LastUpdateData.tp) + "; last: " + status.value;
      status.state = kFault;
    }
  }
  s.rows.push_back(std::move(status));

  // One measured value: its text with a unit, the state its threshold gives, unknown while not current.
  const auto measured = [&](const char* id, const char* label, const std::string& text, const char* unit,
                            const std::function<bool(double)>& faulty) {
    Row r{id, label, "no reading yet", "", kUnknown};
    const auto v = number(text);
    // Without any UPS answer, or when the text holds no number, the row stays "no reading yet" and
    // unknown.
    if (never || !v) {
      return r;
    }
    // Whole numbers come zero-padded from the UPS ("012").
    std::string shown = text;
    // A zero is dropped only when a digit follows it, so "012" becomes "12" and "000" becomes "0",
    // while "0.5" keeps its zero.
    while (shown.size() > 1 && shown.front() == '0' && std::isdigit(static_cast<unsigned char>(shown[1])) != 0) {
      shown.erase(0, 1);
    }
    r.value = peer(shown) + " " + unit;
    // An old value is neither good nor bad, so staleness is tested before the threshold; the UPS
    // status row reports the silence as the fault. A null check, as for the frequency, means a
    // current value is ok.
    r.state = stale ? kUnknown : (faulty && faulty(*v) ? kFault : kOk);
    r.detail = stale ? age : "";
    return r;
  };
  const auto& st = u.Stream;
  // Either sign is enough: 50 % or less is a fault, and so is 80 % while the UPS raises its
  // battery-low flag.
  Row battery = measured("ups.battery", "Battery", std::to_string(st.BatteryPercentage), "%",
                         [&](double v) { return v <= 50 || u.LowBat != 0; });
  if (!st.BatteryLevel.empty() && !never) {
    // Appends to the detail, since a stale reading has already put its age there.
    battery.detail +=
        (battery.detail.empty() ? "" : "; ") + std::string("rated battery ") + peer(st.BatteryLevel) + " V";
  }
  s.rows.push_back(std::move(battery));
  // The limits are strict: 200 V is ok and 199.9 V is a fault. The same holds for a load of 100
  // and a temperature of 40, which are still ok.
  s.rows.push_back(measured("ups.input", "Input voltage", st.InputVoltage, "V", [](double v) { return v < 200; }));
  s.rows.push_back(measured("ups.output", "Output voltage", st.OutputVoltage, "V", [](double v) { return v < 200; }));
  s.rows.push_back(measured("ups.load", "Load", st.OutputCurrent, "%", [](double v) { return v > 100; }));
  // The degree sign and the C are separate literals because C is a hex digit: written together,
  // the escape would take it in and no longer stand for one byte.
  s.rows.push_back(measured("ups.temperature", "Temperature", st.Temperature,
                            "\xC2\xB0"
                            "C",
                            [](double v) { return v > 40; }));
  s.rows.push_back(measured("ups.frequency", "Input frequency", st.InputFrequency, "Hz", nullptr));
  // The model does not go out of date, so this row ignores the age of the readings.
  s.rows.push_back(Row{"ups.model", "Model", u.Model.empty() ? "not known yet" : peer(u.Model), "",
                       u.Model.empty() ? kUnknown : kOk});
  return s;
}

Section sensors(const SiteInputs& in) {
  Section s{"sensors", "Sensors", {}};
  const char* ids[] = {"sensor.temperature", "sensor.humidity"};
  const char* labels[] = {"Room temperature", "Humidity"};
  // The index ties four things together: id, label, the sensor's facts and its value in the status
  // record. Position 0 is temperature and 1 is humidity in all of them, so a change of order must
  // be made everywhere.
  for (int i = 0; i < 2; ++i) {
    const auto& f = in.facts.sensors[i];
    const std::string& value = in.data.Sensors[i].Value;
    Row r{ids[i], labels[i], value.empty() ? "no reading yet" : peer(value), "", kUnknown};
    if (!value.empty()) {
      r.state = stateOfAge(f.at, in.now, kSensorStale, kOk);
      if (!f.at.IsZero()) {
        r.detail = "reading of " + whenText(f.at, in.now);
      }
    }
    // The error counts unless a later reading has come in. A failure at 10:05 followed by a
    // reading at 10:06 shows as ok although the flag is still set; equal times count as a failure.
    // The last value stays on the page either way.
    if (f.failed && (f.at.IsZero() || f.failedAt.tp >= f.at.tp)) {
      r.state = kFault;
      r.detail = "the sensor reported an error at " + whenText(f.failedAt, in.now);
    }
    s.rows.push_back(std::move(r));
  }
  return s;
}

// The leading number of a text such as "26 % of 1987M".
std::string percentState(const std::string& text, double faultAt) {
  // The limit itself is already a fault here, unlike in the UPS rows: with a limit of 95, "95 %"
  // is a fault and "94 %" is not.
  const auto v = number(text);
  if (!v) {
    return kUnknown;
  }
  return *v >= faultAt ? kFault : kOk;
}

Section board(const SiteInputs& in) {
  Section s{"board", "Board", {}};
  const auto& c = in.data.MainCtl;
  const bool never = c.Dt.IsZero();
  // The state passed in is used only when there is a text to show; before the first measurement,
  // or for an empty text, the row is unknown whatever the caller worked out.
  const auto row = [&](const char* id, const char* label, const std::string& text, std::string state) {
    if (never || text.empty()) {
      return Row{id, label, "not measured yet", "", kUnknown};
    }
    return Row{id, label, peer(text), "", std::move(state)};
  };
  // The limit of 101 lies above a full load, so a CPU at 100 % is shown but is not a fault.
  Row cpu = row("board.cpu", "CPU", c.CPULoad, percentState(c.CPULoad, 101));
  if (!never && !c.LoadAverage.empty()) {
    cpu.detail = "load average " + peer(c.LoadAverage);
  }
  s.rows.push_back(std::move(cpu));
  s.rows.push_back(row("board.memory", "Memory", c.MemoryUsage, percentState(c.MemoryUsage, 95)));
  s.rows.push_back(row("board.disk", "Disk", c.DiskUsage, percentState(c.DiskUsage, 95)));
  // A board without a thermal zone reports " °C": no reading, not a value.
  s.rows.push_back(never || number(c.CPUTemperature)
                       ? row("board.temperature", "Temperature", c.CPUTemperature, percentState(c.CPUTemperature, 85))
                       : Row{"board.temperature", "Temperature", "no reading", "", kUnknown});
  // Its detail carries the time of measurement for the section, as the other rows show none.
  Row uptime = row("board.uptime", "Uptime", c.UpTime, kOk);
  if (!never) {
    uptime.detail = "measured " + whenText(c.Dt, in.now);
  }
  s.rows.push_back(std::move(uptime));
  return s;
}

// Writes an empty detail too, so each row has the same five keys and the reader need not test for
// them.
void writeRow(encoding::JsonWriter& w, const Row& r) {
  w.BeginObject();
  w.Field("id", r.id);
  w.Field("label", r.label);
  w.Field("value", r.value);
  w.Field("detail", r.detail);
  w.Field("state", r.state);
  w.EndObject();
}

}  // namespace

std::string SiteJson(const SiteInputs& in) {
  // The order of the calls is the order of the sections in the document and of the names in the
  // summary.
  const std::vector<Section> sections = {links(in), recorder(in), serialLine(in), ups(in), sensors(in), board(in)};

  // The links and the devices as a whole; a value still unknown (a site without sensors) is no fault.
  std::string faults;
  std::string unknown;
  for (const auto& s : sections) {
    for (const auto& r : s.rows) {
      // A fault in any row reaches the summary, but an unknown only from these five. A recorder
      // disk with no known state is therefore not mentioned, while an offline channel is.
      const bool device =
          r.id == "broker" || r.id == "backend" || r.id == "nvr.state" || r.id == "serial.port" || r.id == "ups.status";
      if (r.state == kFault) {
        faults += (faults.empty() ? "" : ", ") + s.title + ": " + r.label;
      } else if (r.state == kUnknown && device) {
        unknown += (unknown.empty() ? "" : ", ") + s.title + ": " + r.label;
      }
    }
  }
  // Faults outrank unknowns: when there are both, the state is fault and the text names only the
  // faults.
  const char* summaryState = !faults.empty() ? kFault : (!unknown.empty() ? kUnknown : kOk);
  const std::string summaryText = !faults.empty()    ? "Needs attention: " + faults + "."
                                  : !unknown.empty() ? "No fault seen; not known yet: " + unknown + "."
                                                     : std::string("Every link works.");

  encoding::JsonWriter w;
  w.BeginObject();
  w.Key("at");
  w.Time(in.now);
  w.Field("clock", clockText(in.now, in.now));
  w.Key("summary");
  w.BeginObject();
  w.Field("state", summaryState);
  w.Field("text", summaryText);
  w.EndObject();
  w.Key("sections");
  w.BeginArray();
  for (const auto& s : sections) {
    w.BeginObject();
    w.Field("id", s.id);
    w.Field("title", s.title);
    w.Key("rows");
    w.BeginArray();
    for (const auto& r : s.rows) {
      writeRow(w, r);
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("notifications");
  w.BeginArray();
  const auto& notes = in.facts.notifications;
  // Walks the list backwards, so the entry added last comes first on the page.
  for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
    w.BeginObject();
    w.Field("at", whenText(it->at, in.now));
    w.Field("kind", it->kind);
    // "sent" is the condition the notification reported, while "state" below tells whether it was
    // delivered. A fault report that the backend took has "fault" here and "ok" there.
    w.Field("sent", it->state == 1 ? "normal" : "fault");
    w.Field("message", it->message.empty() ? std::string("(no message)") : peer(withoutBreaks(it->message)));
    w.Field("result", it->error.empty() ? std::string("taken by the backend") : "not sent: " + peer(it->error));
    w.Field("state", it->error.empty() ? kOk : kFault);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string NvrProbeTarget(const std::string& address, const std::string& family) {
  const pack_nvr::Family* f = pack_nvr::FindFamily(family);
  // Only a known family with the https scheme defaults to 443; an unknown or empty family falls
  // back to 80. A port in the address replaces either.
  const std::string defaultPort = f != nullptr && f->scheme == "https://" ? "443" : "80";
  std::string host = address;
  std::string port = defaultPort;
  if (!host.empty() && host.front() == '[') {
    // For "[fe80::1]:80" the bracket closes at index 8, so the port is the text from index 10,
    // "80", and the host the 7 characters from index 1, "fe80::1". The port is taken before the
    // host is shortened, because the index refers to the full text. Without a port, as in "[::1]",
    // the default stays.
    const size_t close = host.find(']');
    if (close == std::string::npos) {
      return "";
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') {
        return "";
      }
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means host and port. A bare IPv6 address has at least two, so it skips
    // this branch and is taken whole as the host, with the default port.
    port = host.substr(host.find(':') + 1);
    host = host.substr(0, host.find(':'));
  }
  in6_addr a6{};
  in_addr a4{};
  // inet_pton accepts numeric addresses only, so a host name or an empty address ends in "" here
  // and no lookup is ever made.
  const bool v6 = ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (!v6 && ::inet_pton(AF_INET, host.c_str(), &a4) != 1) {
    return "";
  }
  int p = 0;
  if (std::from_chars(port.data(), port.data() + port.size(), p).ec != std::errc() || p < 1 || p > 65535) {
    return "";
  }
  // The brackets keep the port separable in an IPv6 address; ProbeTcp splits at the last colon and
  // recognises the family by the bracket.
  return v6 ? "[" + host + "]:" + port : host + ":" + port;
}

// Expects the form NvrProbeTarget returns, with a numeric host and a port always present. It
// connects without blocking, waits for the outcome with poll and then asks the socket how it went;
// no data is sent.
NvrReach ProbeTcp(const std::string& target, std::chrono::milliseconds timeout) {
  NvrReach out;
  out.address = target;
  const size_t colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  const int port = std::atoi(target.c_str() + colon + 1);
  // Large enough for either address family; len tells connect which one was filled in.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.size() > 1 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // Non-blocking, because a blocking connect would wait for the system's own timeout, which can
  // far exceed the one given. The descriptor is closed on each return path by its owner.
  helpers::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    out.error = std::string("no socket: ") + std::strerror(errno);
    return out;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    out.ok = true;
    return out;
  }
  // EINPROGRESS means the connect is under way; any other error, such as an unreachable network,
  // is already the final answer.
  if (errno != EINPROGRESS) {
    out.error = std::strerror(errno);
    return out;
  }
  // The socket becomes writable when the attempt ends, in success or in failure, so a positive
  // result alone does not mean connected.
  pollfd p{fd.get(), POLLOUT, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r == 0) {
    out.error = "no answer within " + std::to_string(timeout.count()) + " ms";
    return out;
  }
  int err = 0;
  socklen_t errLen = sizeof err;
  // SO_ERROR holds the outcome of the connect: 0 for connected, or for instance ECONNREFUSED when
  // nothing listens on the port. If poll itself failed, getsockopt is skipped and errno still
  // belongs to poll.
  if (r < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
    err = errno;
  }
  if (err != 0) {
    out.error = std::strerror(err);
    return out;
  }
  out.ok = true;
  return out;
}

std::optional<NvrReach> SitePage::probeNvr(const std::string& address, const std::string& family) {
  const std::string target = NvrProbeTarget(address, family);
  // No value means no check was made, which the recorder section treats differently from a failed
  // one. The kept result is left as it is.
  if (target.empty()) {
    return std::nullopt;
  }
  // Held during the connect as well, so workers arriving meanwhile wait up to the probe timeout
  // and then share its result instead of each opening a connection.
  std::lock_guard lock(probeMu_);
  const auto now = std::chrono::steady_clock::now();
  // A new address is probed at once, whatever the age of the kept result. The first call always
  // probes, since the remembered target is still empty and this one is not. The steady clock keeps
  // the interval right when the wall clock is set.
  if (target != probedTarget_ || now - probedAt_ >= kNvrProbeEvery) {
    probed_ = ProbeTcp(target, kNvrProbeTimeout);
    probedTarget_ = target;
    // Read again after the probe, so the pause counts from its end: a probe that times out after
    // 1.5 s is followed by 2 s of rest, 3.5 s from start to start.
    probedAt_ = std::chrono::steady_clock::now();
  }
  return probed_;
}

std::string SitePage::Json() {
  SiteInputs in;
  in.now = helpers::Now();
  // The callback only makes copies; the probe, which may take 1.5 s, runs after it has returned
  // and so does not hold up other users of the status record. Family and address are taken
  // together so that they match.
  models::State().With([&](models::Shared& s) {
    in.data = s.My_RespAllData.Data;
    in.nvrFamily = s.My_NVRSetData.Tipe;
    in.nvrAddress = s.My_NVRSetData.Ip;
  });
  in.facts = models::Site().Snapshot();
  in.window = varmq::GetPublishWindow();
  in.nvrReach = probeNvr(in.nvrAddress, in.nvrFamily);
  return SiteJson(in);
}

// Uses none of the probe's members, so it needs no lock and does not wait for a probe in progress.
std::string SitePage::ChartsSvg(int width) { return RenderSiteCharts(helpers::Now(), width); }

}  // namespace app
