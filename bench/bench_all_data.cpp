// Encoding one full all_data record with our writer, against building the same document with
// nlohmann::ordered_json (keys in record order) and dumping it; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "encoding/json_writer.h"
#include "models/global_var.h"
#include "models/record_json.h"

namespace {

// Times two ways of turning the same fixed record into JSON text. Each benchmark builds the record
// once before its loop and encodes it anew on each pass, one through models::EncodeAllData, the
// other by filling a nlohmann tree field by field. The reporter handed to the library stores both
// times under the benchmark names, and main reads them back after the run. A field added to the
// record's JSON needs its line in the hand-built tree too, or the two sides stop doing equal work.
models::RespAllData fullRecord() {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714668652));
  models::RespAllData r;
  r.Cmd = "all_data";
  // The braces fill the fields by position, so a value moved here lands silently in another field
  // of the same type.
  r.Data.MainCtl = {
      "45.2 C",   "3.5%", "0.10 0.20 0.30",    "4%",     "1 day",  "200/1000 MB", "10/500 MB", "3.1/14 GB",
      "10.0.0.5", "WIB",  models::Time::At(t), "abc123", "ctl-01", 123,           "Linux",     "aarch64",
      "1.0.0"};
  auto& u = r.Data.UPSData;
  // This time lies 41,736 microseconds past the whole second, while LastUpdateData below has no
  // fraction, so both kinds of timestamp are formatted.
  u.Dt = models::Time::At(t + std::chrono::microseconds(41736));
  u.Q1 = "(220.0 220.0 219.0 013 50.0 13.6 30.0 00001001";
  u.F = "#220.0 003 12.00 50.0";
  u.LastUpdateData = models::Time::At(t);
  u.UPSOn = 1;
  u.Model = "SMART-UPS 1000";
  // Apart from the 100, these are the figures of the Q1 text above in field order, not in text
  // order: 50.0 is fifth in Q1 but third here.
  u.Stream = {"220.0", "220.0", "50.0", "219.0", "013", "13.6", 100, "30.0"};
  auto& n = r.Data.NVRData;
  n.Dt = models::Time::At(t + std::chrono::milliseconds(7));
  n.DeviceInfo = {"DS-7608NI-K2", "V4.30.085"};
  n.NetworkInfo = {"10.0.0.9", "255.255.255.0", "8.8.8.8", "8.8.4.4"};
  n.StorageInfo = {1907729, 52000, "ok", "true"};
  n.SystemTime = {"2024-05-02T23:50:52+07:00", "MM-dd-yyyy", "CST-7:00:00"};
  n.NtpConfig = {true, "pool.ntp.org", "123", "60"};
  // CamInfo can be absent, so it has to hold a vector before the loop appends through it.
  n.CamInfo = std::vector<models::ChannelResult>{};
  for (int i = 1; i <= 8; ++i) {
    // i % 3 is 0 for 3 and 6, so those two cameras are Offline and the other six Online, in step
    // with the 6 stored below.
    n.CamInfo->push_back({i, "Camera " + std::to_string(i), i % 3 ? "Online" : "Offline"});
  }
  n.CamInfoStatus = 6;
  r.Data.Sensors[0] = {"temperature", "27.5"};
  r.Data.Sensors[1] = {"humidity", "60"};
  return r;
}

void BM_EncodeAllData(benchmark::State& state) {
  const auto r = fullRecord();
  std::string out;
  for (auto _ : state) {
    models::EncodeAllData(r, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

std::string time(const models::Time& t) { return encoding::FormatRFC3339Nano(t.tp, t.set); }

void BM_OrderedJsonBuildAndDump(benchmark::State& state) {
  const auto r = fullRecord();
  std::string out;
  for (auto _ : state) {
    using oj = nlohmann::ordered_json;
    const auto& c = r.Data.MainCtl;
    const auto& u = r.Data.UPSData;
    const auto& s = u.Stream;
    const auto& n = r.Data.NVRData;
    // nlohmann reads a braced list as an object when each element is a pair that starts with a
    // string; otherwise it becomes an array. ordered_json keeps the pairs in the order written, so
    // reordering lines here changes the text.
    oj ctl = {{"cpu_temp", c.CPUTemperature},
              {"cpu_load", c.CPULoad},
              {"cpu_avg", c.LoadAverage},
              {"sys_load", c.SystemLoad},
              {"uptime", c.UpTime},
              {"memory", c.MemoryUsage},
              {"zram", c.ZramUsage},
              {"disk", c.DiskUsage},
              {"ip", c.IpAddr},
              {"tz", c.Tz},
              {"dt", time(c.Dt)},
              {"mid", c.M_ID},
              {"name", c.M_Name},
              {"siteid", c.SiteID},
              {"os", c.OS},
              {"aarch", c.Aarch},
              {"verbin", c.BinVer}};
    oj stream = {{"in_volt", s.InputVoltage},          {"in_fault", s.InputFaultVoltage},
                 {"in_freq", s.InputFrequency},        {"out_volt", s.OutputVoltage},
                 {"out_cur", s.OutputCurrent},         {"bat_lvl", s.BatteryLevel},
                 {"bat_percent", s.BatteryPercentage}, {"temp", s.Temperature}};
    oj ups = {{"dt", time(u.Dt)},
              {"q1", u.Q1},
              {"f", u.F},
              {"req_ctl", u.CtlReq},
              {"req_dt", time(u.LastUpdateData)},
              {"alarm", u.AlarmGeneral},
              {"low_bat", u.LowBat},
              {"bat_fail", u.BatteryFail},
              {"util_fail", u.UtilityFail},
              {"bypass", u.Bypass},
              {"ups_on", u.UPSOn},
              {"ups_fail", u.UPSFail},
              {"intest", u.TestInProgress},
              {"turned_off", u.UPSTurnedOff},
              {"beep_on", u.BeeperOn},
              {"overload", u.Overload},
              {"model", u.Model},
              {"stream", std::move(stream)}};
    // Stays null when CamInfo is absent. A present but empty list must be made an array
    // explicitly, so that it dumps as [] and not as null.
    oj cams = nullptr;
    if (n.CamInfo) {
      cams = oj::array();
      for (const auto& ch : *n.CamInfo) {
        cams.push_back({{"id", ch.ChannelId}, {"channel", ch.Channel}, {"status", ch.Status}});
      }
    }
    oj nvr = {
        {"dt", time(n.Dt)},
        {"device", {{"model", n.DeviceInfo.Model}, {"firmware", n.DeviceInfo.Firmware}}},
        {"network",
         {{"ip", n.NetworkInfo.IPAddr},
          {"subnet", n.NetworkInfo.Subnet},
          {"dns1", n.NetworkInfo.DNSPrimary},
          {"dns2", n.NetworkInfo.DNSSecondary}}},
        {"storage",
         {{"capacity", n.StorageInfo.Capacity},
          {"free", n.StorageInfo.FreeSpace},
          {"status", n.StorageInfo.DiskStatus},
          {"overwrite", n.StorageInfo.Overwrite}}},
        {"systime", {{"dt", n.SystemTime.Datetime}, {"df", n.SystemTime.Dateformat}, {"tz", n.SystemTime.Timezone}}},
        {"ntp",
         {{"enable", n.NtpConfig.Enable},
          {"server", n.NtpConfig.Server},
          {"port", n.NtpConfig.Port},
          {"interval", n.NtpConfig.Interval}}},
        {"cam", std::move(cams)},
        {"cam_status", n.CamInfoStatus}};
    oj sensors = oj::array();
    for (const auto& si : r.Data.Sensors) {
      // The outer braces hold two pairs, so each sensor is appended as one object,
      // {"name":"temperature","value":"27.5"} for the first.
      sensors.push_back({{"name", si.Name}, {"value", si.Value}});
    }
    oj doc = {
        {"cmd", r.Cmd},
        {"data",
         {{"ctl", std::move(ctl)}, {"ups", std::move(ups)}, {"nvr", std::move(nvr)}, {"sensors", std::move(sensors)}}}};
    out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

// The registered names double as the map keys in main, and its printed us figures rely on the unit
// chosen here.
BENCHMARK(BM_EncodeAllData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderedJsonBuildAndDump)->Unit(benchmark::kMicrosecond);

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Time per iteration in the run's own unit; a later run under the same name overwrites the
      // earlier one.
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  // A benchmark filter on the command line can leave either one out. Asking with count avoids
  // operator[], which would insert a 0 and then divide by it.
  if (rec.times.count("BM_EncodeAllData") && rec.times.count("BM_OrderedJsonBuildAndDump")) {
    const char* ours = "BM_EncodeAllData";
    const char* theirs = "BM_OrderedJsonBuildAndDump";
    std::printf(
        "all_data: our encoder %.2f us per record (CPU %.2f us); ordered_json build and dump over ours: "
        "%.2fx (CPU %.2fx)\n",
        rec.times[ours], rec.cpu[ours], rec.times[theirs] / rec.times[ours], rec.cpu[theirs] / rec.cpu[ours]);
  }
  benchmark::Shutdown();
  return 0;
}
