// Decoders of the Huawei NVR's JSON answers (see records.h).
#include "pack_nvr/huawei/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "encoding/json_value.h"
#include "pack_nvr/driver.h"

namespace pack_nvr {
namespace {

using nlohmann::json;

// Reads members of an object into fields; the first type mismatch is kept and fails the answer.
class Reader {
 public:
  // Stays empty while every member read so far matched. The decoders return it last, so reads that
  // run after a mismatch cannot turn the failure back into success.
  const std::string& error() const { return error_; }

  // The member `key` of `obj` when it is present and not null.
  const json* member(const json& obj, const char* key) {
    // find never inserts and yields end() for a missing key, whereas operator[] on a const json
    // needs the key to exist.
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      return nullptr;
    }
    // Points into the parsed document, so it is valid only while the decoder's local `doc` lives;
    // the readers therefore copy values out.
    return &*it;
  }

  // An absent or null member leaves `out` as it was, which is why each decoder resets its record
  // before reading.
  void text(const json& obj, const char* key, std::string& out) {
    if (const json* v = member(obj, key)) {
      if (!v->is_string()) {
        return mismatch(*v, key, "text");
      }
      out = v->get<std::string>();
    }
  }

  void integer(const json& obj, const char* key, int64_t& out) {
    if (const json* v = member(obj, key)) {
      // nlohmann's is_number_integer is also true for unsigned values, so those are excluded here
      // and get the range test below. Parsed numbers without a minus sign are stored as unsigned:
      // -5 takes this branch, 5 the next one, and 9223372036854775808 (one above the int64_t
      // maximum) ends as a mismatch, as does 1.5.
      if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
        return;
      }
      if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v->get<uint64_t>());
        return;
      }
      mismatch(*v, key, "integer");
    }
  }

  void boolean(const json& obj, const char* key, bool& out) {
    if (const json* v = member(obj, key)) {
      if (!v->is_boolean()) {
        return mismatch(*v, key, "boolean");
      }
      out = v->get<bool>();
    }
  }

  // The member as an object (nullptr when absent, null or of another type, which is an error).
  const json* object(const json& obj, const char* key) {
    // A nullptr result covers both "absent" and "wrong type"; only error() tells them apart, so
    // callers skip the section and still return error() at the end.
    const json* v = member(obj, key);
    if (v != nullptr && !v->is_object()) {
      mismatch(*v, key, "object");
      return nullptr;
    }
    return v;
  }

  // Same contract as object(), for arrays.
  const json* list(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v != nullptr && !v->is_array()) {
      mismatch(*v, key, "list");
      return nullptr;
    }
    return v;
  }

  // Keeps the first message only. It names the innermost key without its path, so a bad
  // "ip_address" reads the same whether it came from "wan" or "lan".
  void mismatch(const json& v, const char* key, const char* want) {
    if (error_.empty()) {
      error_ = fmt::format("cannot decode {} into {} member \"{}\"", encoding::JSONKindName(v), want, key);
    }
  }

 private:
  std::string error_;
};

// Parses the answer and reads `result`; `data` gets the object member "data" (nullptr when absent or null).
std::string begin(std::string_view body, json& doc, Reader& r, std::string& result, const json*& data) {
  // On a parse error `data` is not assigned; callers initialise it to nullptr and look at the
  // returned text first.
  if (std::string err = encoding::ParseJSON(body, doc); !err.empty()) {
    return err;
  }
  data = nullptr;
  // A bare JSON null counts as an answer with nothing in it: no error and no data, so the record
  // keeps its defaults.
  if (doc.is_null()) {
    return "";
  }
  if (!doc.is_object()) {
    return fmt::format("cannot decode {} into the answer object", encoding::JSONKindName(doc));
  }
  // `result` is read before "data", so it is filled even when "data" has the wrong type and the
  // answer fails.
  r.text(doc, "result", result);
  data = r.object(doc, "data");
  return r.error();
}

// A missing rule leaves `out` at its defaults: an empty type and 0 for both lengths.
void lengthRule(Reader& r, const json& data, const char* key, HwLengthRule& out) {
  if (const json* o = r.object(data, key)) {
    r.text(*o, "type", out.type);
    r.integer(*o, "min_len", out.min_len);
    r.integer(*o, "max_len", out.max_len);
  }
}

}  // namespace

std::string DecodeHuaweiFetchInfo(std::string_view body, HuaweiFetchInfo& out) {
  out = HuaweiFetchInfo{};
  json doc;
  Reader r;
  const json* data = nullptr;
  // The gate shared by all decoders: it returns the error, or "" when the answer carries no data.
  // In the second case decoding succeeded and only `result` may be set.
  if (std::string err = begin(body, doc, r, out.result, data); !err.empty() || data == nullptr) {
    return err;
  }
  lengthRule(r, *data, "username", out.username);
  lengthRule(r, *data, "password", out.password);
  r.boolean(*data, "first_login_flag", out.first_login_flag);
  r.text(*data, "site_version", out.site_version);
  if (const json* langs = r.list(*data, "lang_strs")) {
    for (const json& l : *langs) {
      // A null entry becomes an empty text. An entry of another type is recorded and skipped; the
      // loop goes on, but the answer fails through r.error().
      if (l.is_null()) {
        out.lang_strs.emplace_back();
      } else if (!l.is_string()) {
        r.mismatch(l, "lang_strs", "text");
      } else {
        out.lang_strs.push_back(l.get<std::string>());
      }
    }
  }
  r.text(*data, "default_lang", out.default_lang);
  return r.error();
}

std::string DecodeHwBaseInfo(std::string_view body, HwBaseInfoData& out) {
  out = HwBaseInfoData{};
  json doc;
  Reader r;
  const json* data = nullptr;
  if (std::string err = begin(body, doc, r, out.result, data); !err.empty() || data == nullptr) {
    return err;
  }
  // Pairs each JSON key with its field. All of them are read as text, channel_num included, so a
  // JSON number there fails the answer.
  const std::pair<const char*, std::string*> fields[] = {
      {"device_name", &out.device_name},
      {"device_type", &out.device_type},
      {"hardware_version", &out.hardware_version},
      {"software_version", &out.software_version},
      {"build_time", &out.build_time},
      {"video_format", &out.video_format},
      {"hdd_volume", &out.hdd_volume},
      {"ip_address", &out.ip_address},
      {"web", &out.web},
      {"mac_address", &out.mac_address},
      {"network_state", &out.network_state},
      {"public_cloud_state", &out.public_cloud_state},
      {"channel_num", &out.channel_num},
  };
  for (const auto& [key, field] : fields) {
    r.text(*data, key, *field);
  }
  return r.error();
}

std::string DecodeHwChannelData(std::string_view body, HwChannelData& out) {
  out = HwChannelData{};
  json doc;
  Reader r;
  const json* data = nullptr;
  if (std::string err = begin(body, doc, r, out.result, data); !err.empty() || data == nullptr) {
    return err;
  }
  const json* info = r.object(*data, "channel_info");
  if (info == nullptr) {
    return r.error();
  }
  // The reservation is capped as well, so the member count of the answer cannot drive the
  // allocation past kMaxNvrChannels.
  out.channel_info.reserve(std::min(info->size(), kMaxNvrChannels));
  for (const auto& [name, value] : info->items()) {
    // nlohmann::json iterates an object in key order, so the channels kept are the first by name,
    // not by position in the answer: "CH10" comes before "CH2". Three members past the cap give
    // dropped = 3, and their types are not checked.
    if (out.channel_info.size() >= kMaxNvrChannels) {
      ++out.dropped;
      continue;
    }
    HwChannel ch;
    // A null value keeps the channel name, with an empty channel behind it.
    if (!value.is_null()) {
      if (!value.is_object()) {
        r.mismatch(value, "channel_info", "object");
        // The error is already recorded, so reading on is pointless. Channels gathered so far stay
        // in `out`; callers must check the returned text before using the record.
        break;
      }
      const std::pair<const char*, std::string*> fields[] = {
          {"alias", &ch.alias},
          {"camera_type", &ch.camera_type},
          {"state", &ch.state},
          {"mainstream", &ch.mainstream},
          {"substream", &ch.substream},
          {"mobile_stream", &ch.mobile_stream},
          {"motion_detection", &ch.motion_detection},
          {"privacy_zone", &ch.privacy_zone},
      };
      for (const auto& [key, field] : fields) {
        r.text(value, key, *field);
      }
    }
    out.channel_info.emplace_back(name, std::move(ch));
  }
  return r.error();
}

std::string DecodeHwStorageInfo(std::string_view body, HwGetStorageInfoData& out) {
  out = HwGetStorageInfoData{};
  json doc;
  Reader r;
  const json* data = nullptr;
  if (std::string err = begin(body, doc, r, out.result, data); !err.empty() || data == nullptr) {
    return err;
  }
  if (const json* disks = r.list(*data, "disk_info")) {
    for (const json& d : *disks) {
      HwDisk disk;
      // A null entry passes this test and still adds an empty disk, so positions in disk_info
      // match the answer's list. That matters to code that looks at the first disk.
      if (!d.is_null() && !d.is_object()) {
        r.mismatch(d, "disk_info", "object");
        break;
      }
      if (d.is_object()) {
        r.integer(d, "id", disk.id);
        r.text(d, "model", disk.model);
        r.text(d, "serial_no", disk.serial_no);
        r.text(d, "firmware", disk.firmware);
        r.text(d, "device_type", disk.device_type);
        r.text(d, "active", disk.active);
        r.text(d, "status", disk.status);
        r.integer(d, "total_size", disk.total_size);
        r.integer(d, "free_size", disk.free_size);
        r.integer(d, "total_time", disk.total_time);
        r.integer(d, "free_time", disk.free_time);
        r.boolean(d, "format_enable", disk.format_enable);
        r.boolean(d, "delete_enable", disk.delete_enable);
      }
      out.disk_info.push_back(std::move(disk));
    }
  }
  r.text(*data, "over_write", out.over_write);
  r.text(*data, "hdd_format_type", out.hdd_format_type);
  return r.error();
}

std::string DecodeHwNetwork(std::string_view body, HwNetworkData& out) {
  out = HwNetworkData{};
  json doc;
  Reader r;
  const json* data = nullptr;
  if (std::string err = begin(body, doc, r, out.result, data); !err.empty() || data == nullptr) {
    return err;
  }
  // The four sections are independent: a missing one leaves its fields empty and the others are
  // still read. Ports and bandwidths are expected as text.
  if (const json* wan = r.object(*data, "wan")) {
    r.text(*wan, "dhcp", out.wan.dhcp);
    r.text(*wan, "ip_address", out.wan.ip_address);
    r.text(*wan, "subnet_mask", out.wan.subnet_mask);
    r.text(*wan, "gateway", out.wan.gateway);
    r.text(*wan, "mac_address", out.wan.mac_address);
    r.text(*wan, "dns1", out.wan.dns1);
    r.text(*wan, "dns2", out.wan.dns2);
  }
  if (const json* lan = r.object(*data, "lan")) {
    r.text(*lan, "ip_address", out.lan.ip_address);
    r.text(*lan, "subnet_mask", out.lan.subnet_mask);
  }
  if (const json* port = r.object(*data, "port")) {
    r.text(*port, "web", out.port.web);
    r.text(*port, "https", out.port.https);
  }
  if (const json* bw = r.object(*data, "bandwidth")) {
    r.text(*bw, "total_bandwidth", out.bandwidth.total_bandwidth);
    r.text(*bw, "used_bandwidth", out.bandwidth.used_bandwidth);
  }
  return r.error();
}

std::string DecodeHwSystemTime(std::string_view body, HwSystemTimeData& out) {
  out = HwSystemTimeData{};
  json doc;
  Reader r;
  const json* data = nullptr;
  if (std::string err = begin(body, doc, r, out.result, data); !err.empty() || data == nullptr) {
    return err;
  }
  // The texts are stored as received; date, time and zone are not checked for form here.
  r.text(*data, "date", out.date);
  r.text(*data, "time", out.time);
  r.text(*data, "date_format", out.date_format);
  r.text(*data, "time_zone", out.time_zone);
  return r.error();
}

std::string DecodeHwNtp(std::string_view body, HwSystemConfigNtp& out) {
  out = HwSystemConfigNtp{};
  json doc;
  Reader r;
  const json* data = nullptr;
  if (std::string err = begin(body, doc, r, out.result, data); !err.empty() || data == nullptr) {
    return err;
  }
  // An absent flag leaves false, which callers cannot tell from NTP being switched off.
  r.boolean(*data, "ntp_enable", out.ntp_enable);
  r.text(*data, "custom_server", out.custom_server);
  return r.error();
}

std::string DescribeHwChannelData(const HwChannelData& d) {
  // Doubled braces are fmt's escape for one brace. A single channel CH1 with only its state set
  // prints as {Result:success Data:{ChannelInfo:map[CH1:{Alias: CameraType: State:Online ...}]}}.
  // The `dropped` count is not printed.
  std::string out = fmt::format("{{Result:{} Data:{{ChannelInfo:map[", d.result);
  bool first = true;
  for (const auto& [name, ch] : d.channel_info) {
    out += first ? "" : " ";
    first = false;
    out += fmt::format(
        "{}:{{Alias:{} CameraType:{} State:{} Mainstream:{} Substream:{} MobileStream:{} MotionDetection:{} "
        "PrivacyZone:{}}}",
        name, ch.alias, ch.camera_type, ch.state, ch.mainstream, ch.substream, ch.mobile_stream, ch.motion_detection,
        ch.privacy_zone);
  }
  // A plain literal, not a format string, so these two braces are both real and close Data and the
  // outer record.
  out += "]}}";
  return out;
}

}  // namespace pack_nvr
