// JSON forms of the shared records. Each record's members are listed once, in record order; the alphabetical form
// used by the JSON logs walks the same list sorted by name.
#include "models/record_json.h"

#include <algorithm>
#include <span>
#include <vector>

namespace models {
namespace {

using encoding::JsonWriter;

// Writes records as JSON from tables that pair a member's name with a function writing its value,
// so a new field in a table-driven record needs one new row. writeObject walks a table in the
// order asked for, and a row holding a nested record calls it again. The NVR part and the outer
// envelope are spelt out call by call and have record order only. EncodeAllData joins the parts in
// one writer and hands the text over only if that writer reports no error.
template <typename T>
struct Member {
  const char* name;
  // A plain function pointer, so the lambdas in the tables must not capture anything. The order is
  // passed along for members that are objects themselves.
  void (*write)(JsonWriter&, const T&, MemberOrder);
};

// The result points into the table, which must therefore outlive it; the tables here last as long
// as the process.
template <typename T, size_t N>
std::vector<const Member<T>*> sortedByName(const Member<T> (&members)[N]) {
  std::vector<const Member<T>*> v;
  for (const auto& m : members) {
    v.push_back(&m);
  }
  // One side is made a string_view so that the characters are compared; two bare const char
  // pointers would compare addresses.
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return std::string_view(a->name) < b->name; });
  return v;
}

template <typename T, size_t N>
void writeObject(JsonWriter& w, const T& value, const Member<T> (&members)[N], MemberOrder order) {
  // Sorted once per record type and table size, from the first table passed. A second table with
  // the same type and the same number of rows would get the first one's sorted list, so keep one
  // table per record type.
  static const auto sorted = sortedByName(members);
  w.BeginObject();
  // For the controller record this order starts with "cpu_temp", the sorted one with "aarch".
  if (order == MemberOrder::Record) {
    for (const auto& m : members) {
      w.Key(m.name);
      m.write(w, value, order);
    }
  } else {
    for (const auto* m : sorted) {
      w.Key(m->name);
      m->write(w, value, order);
    }
  }
  w.EndObject();
}

#define TEXT(T, F) [](JsonWriter& w, const T& v, MemberOrder) { w.String(v.F); }
#define INT(T, F) [](JsonWriter& w, const T& v, MemberOrder) { w.Int(v.F); }
// Hands over the set flag with the time point, so that the writer can tell an unset moment from a
// real one.
#define TIME(T, F) [](JsonWriter& w, const T& v, MemberOrder) { w.Time(v.F.tp, v.F.set); }

// The order of the rows is the order of the members in the published record; moving a row changes
// that output but not the alphabetical form.
const Member<MainControllerData> kCtl[] = {
    {"cpu_temp", TEXT(MainControllerData, CPUTemperature)},
    {"cpu_load", TEXT(MainControllerData, CPULoad)},
    {"cpu_avg", TEXT(MainControllerData, LoadAverage)},
    {"sys_load", TEXT(MainControllerData, SystemLoad)},
    {"uptime", TEXT(MainControllerData, UpTime)},
    {"memory", TEXT(MainControllerData, MemoryUsage)},
    {"zram", TEXT(MainControllerData, ZramUsage)},
    {"disk", TEXT(MainControllerData, DiskUsage)},
    {"ip", TEXT(MainControllerData, IpAddr)},
    {"tz", TEXT(MainControllerData, Tz)},
    {"dt", TIME(MainControllerData, Dt)},
    {"mid", TEXT(MainControllerData, M_ID)},
    {"name", TEXT(MainControllerData, M_Name)},
    {"siteid", [](JsonWriter& w, const MainControllerData& v, MemberOrder) { w.Double(v.SiteID); }},
    {"os", TEXT(MainControllerData, OS)},
    {"aarch", TEXT(MainControllerData, Aarch)},
    {"verbin", TEXT(MainControllerData, BinVer)},
};

const Member<UPSStream> kStream[] = {
    {"in_volt", TEXT(UPSStream, InputVoltage)},         {"in_fault", TEXT(UPSStream, InputFaultVoltage)},
    {"in_freq", TEXT(UPSStream, InputFrequency)},       {"out_volt", TEXT(UPSStream, OutputVoltage)},
    {"out_cur", TEXT(UPSStream, OutputCurrent)},        {"bat_lvl", TEXT(UPSStream, BatteryLevel)},
    {"bat_percent", INT(UPSStream, BatteryPercentage)}, {"temp", TEXT(UPSStream, Temperature)},
};

// The last row passes its order on, so in the alphabetical form the members inside "stream" are
// sorted too. It needs kStream, which must stay defined above this table.
const Member<UPSDataInfo> kUps[] = {
    {"dt", TIME(UPSDataInfo, Dt)},
    {"q1", TEXT(UPSDataInfo, Q1)},
    {"f", TEXT(UPSDataInfo, F)},
    {"req_ctl", INT(UPSDataInfo, CtlReq)},
    {"req_dt", TIME(UPSDataInfo, LastUpdateData)},
    {"alarm", INT(UPSDataInfo, AlarmGeneral)},
    {"low_bat", INT(UPSDataInfo, LowBat)},
    {"bat_fail", INT(UPSDataInfo, BatteryFail)},
    {"util_fail", INT(UPSDataInfo, UtilityFail)},
    {"bypass", INT(UPSDataInfo, Bypass)},
    {"ups_on", INT(UPSDataInfo, UPSOn)},
    {"ups_fail", INT(UPSDataInfo, UPSFail)},
    {"intest", INT(UPSDataInfo, TestInProgress)},
    {"turned_off", INT(UPSDataInfo, UPSTurnedOff)},
    {"beep_on", INT(UPSDataInfo, BeeperOn)},
    {"overload", INT(UPSDataInfo, Overload)},
    {"model", TEXT(UPSDataInfo, Model)},
    {"stream", [](JsonWriter& w, const UPSDataInfo& v, MemberOrder o) { writeObject(w, v.Stream, kStream, o); }},
};
const Member<DeviceInfo> kDevice[] = {{"model", TEXT(DeviceInfo, Model)}, {"firmware", TEXT(DeviceInfo, Firmware)}};
const Member<NvrNetworkInfo> kNetwork[] = {
    {"ip", TEXT(NvrNetworkInfo, IPAddr)},
    {"subnet", TEXT(NvrNetworkInfo, Subnet)},
    {"dns1", TEXT(NvrNetworkInfo, DNSPrimary)},
    {"dns2", TEXT(NvrNetworkInfo, DNSSecondary)},
};
const Member<StorageInfo> kStorage[] = {
    {"capacity", INT(StorageInfo, Capacity)},
    {"free", INT(StorageInfo, FreeSpace)},
    {"status", TEXT(StorageInfo, DiskStatus)},
    {"overwrite", TEXT(StorageInfo, Overwrite)},
};
const Member<SystemTime> kSysTime[] = {
    {"dt", TEXT(SystemTime, Datetime)},
    {"df", TEXT(SystemTime, Dateformat)},
    {"tz", TEXT(SystemTime, Timezone)},
};
const Member<NtpConfig> kNtp[] = {
    {"enable", [](JsonWriter& w, const NtpConfig& v, MemberOrder) { w.Bool(v.Enable); }},
    {"server", TEXT(NtpConfig, Server)},
    {"port", TEXT(NtpConfig, Port)},
    {"interval", TEXT(NtpConfig, Interval)},
};
const Member<ChannelResult> kChannel[] = {
    {"id", INT(ChannelResult, ChannelId)},
    {"channel", TEXT(ChannelResult, Channel)},
    {"status", TEXT(ChannelResult, Status)},
};

#undef TEXT
#undef INT
#undef TIME

}  // namespace

void WriteMainControllerData(JsonWriter& w, const MainControllerData& c, MemberOrder order) {
  writeObject(w, c, kCtl, order);
}

void WriteUPSDataInfo(JsonWriter& w, const UPSDataInfo& u, MemberOrder order) { writeObject(w, u, kUps, order); }

// Takes no order, unlike the two writers above: the sequence of calls fixes the outer members, and
// the nested tables are walked in record order. A new member of NVRData needs its own calls here.
void WriteNVRData(JsonWriter& w, const NVRData& n) {
  w.BeginObject();
  w.Key("dt");
  w.Time(n.Dt.tp, n.Dt.set);
  w.Key("device");
  writeObject(w, n.DeviceInfo, kDevice, MemberOrder::Record);
  w.Key("network");
  writeObject(w, n.NetworkInfo, kNetwork, MemberOrder::Record);
  w.Key("storage");
  writeObject(w, n.StorageInfo, kStorage, MemberOrder::Record);
  w.Key("systime");
  writeObject(w, n.SystemTime, kSysTime, MemberOrder::Record);
  w.Key("ntp");
  writeObject(w, n.NtpConfig, kNtp, MemberOrder::Record);
  w.Key("cam");
  // A list that is present but has no channels gives [], so a reader can tell it from one that was
  // never filled.
  if (!n.CamInfo) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& ch : *n.CamInfo) {
      writeObject(w, ch, kChannel, MemberOrder::Record);
    }
    w.EndArray();
  }
  w.Field("cam_status", n.CamInfoStatus);
  w.EndObject();
}

// Builds the text in a local writer and assigns out only at the end, so on failure the caller's
// string keeps what it held.
bool EncodeAllData(const RespAllData& r, std::string& out) {
  JsonWriter w;
  w.Reserve(2048);
  w.BeginObject();
  w.Field("cmd", r.Cmd);
  w.Key("data");
  w.BeginObject();
  w.Key("ctl");
  WriteMainControllerData(w, r.Data.MainCtl, MemberOrder::Record);
  w.Key("ups");
  WriteUPSDataInfo(w, r.Data.UPSData, MemberOrder::Record);
  w.Key("nvr");
  WriteNVRData(w, r.Data.NVRData);
  w.Key("sensors");
  w.BeginArray();
  // The array has a fixed size, so a sensor without a reading still gets its object and the
  // positions do not shift.
  for (const auto& s : r.Data.Sensors) {
    w.BeginObject();
    w.Field("name", s.Name);
    w.Field("value", s.Value);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  // One test after the last write is enough for the whole record, and it has to come before Take
  // moves the text on to the caller.
  if (!w.ok()) {
    return false;
  }
  out = w.Take();
  return true;
}

}  // namespace models
