// Reassembly, validation and routing of the microcontroller's lines.
#include "pack_serial/line_protocol.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "helpers/clock.h"
#include "helpers/fields.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "models/site_record.h"
#include "pack_serial/seams.h"
#include "pack_ups/decode.h"

namespace pack_serial {
namespace {

constexpr std::string_view kDegreeC =
    "\xC2\xB0"
    "C";

// Removes every occurrence of `needle` (left to right, not overlapping) from `s`, using `buf` as scratch.
void removeAll(std::string& s, std::string_view needle, std::string& buf) {
  if (needle.empty()) {
    return;
  }
  size_t pos = s.find(needle);
  if (pos == std::string::npos) {
    return;
  }
  buf.clear();
  size_t from = 0;
  while (pos != std::string::npos) {
    buf.append(s, from, pos - from);
    from = pos + needle.size();
    pos = s.find(needle, from);
  }
  buf.append(s, from, std::string::npos);
  s.swap(buf);
}

std::string removeAllCopy(std::string s, std::string_view needle) {
  std::string buf;
  removeAll(s, needle, buf);
  return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool startsWithUpper(std::string_view s, std::string_view upperPrefix) {
  if (s.size() < upperPrefix.size()) {
    return false;
  }
  for (size_t i = 0; i < upperPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    if (c != upperPrefix[i]) {
      return false;
    }
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// Lines are bytes from a serial line; Latin-1 mode makes every byte one character (the degree sign of the
// temperature pattern is written as its two UTF-8 bytes).
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The seven line patterns. Each begins with "^" and a literal, which is checked first so that a line is run
// through at most the patterns it can match.
struct LinePattern {
  std::string_view literal;
  RE2 re;
};

const std::vector<std::unique_ptr<LinePattern>>& linePatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<std::unique_ptr<LinePattern>>();
    const auto add = [v](std::string_view literal, const char* re) {
      v->push_back(std::unique_ptr<LinePattern>(new LinePattern{literal, RE2(re, latin1())}));
    };
    add("SENSOR#TEMP#",
        "^SENSOR#TEMP#\\d+(\\.\\d+)?\xC2\xB0"
        "C$");
    add("SENSOR#HUMI#", R"(^SENSOR#HUMI#\d+(\.\d+)?%$)");
    add("UPS#F##", R"(^UPS#F##(\d+(\.\d+)?\s+){3}\d+(\.\d+)?$)");
    add("UPS#Q1#(", R"(^UPS#Q1#\((\d+(\.\d+)?\s+){7}\d+(\.\d+)?)");
    add("SENSOR#", R"(^SENSOR#(TEMP|HUMI)#ERROR$)");
    add("UPS#?#", R"(^UPS#\?#.)");
    add("ATM#INFO-ELSE", R"(^ATM#INFO-ELSE$)");
    return v;
  }();
  return *patterns;
}

// Where a known line prefix begins at the '#' found at `hash`, or npos. Every prefix has its first '#' three
// ("UPS#", "ATM#") or six ("SENSOR#") bytes in.
size_t prefixStartAt(std::string_view s, size_t hash) {
  static constexpr std::string_view kShort[] = {"UPS#Q1#", "UPS#I#", "UPS#F#", "UPS#?#", "ATM#"};
  static constexpr std::string_view kLong[] = {"SENSOR#HUMI#", "SENSOR#TEMP#"};
  if (hash >= 3) {
    const std::string_view rest = s.substr(hash - 3);
    for (const auto p : kShort) {
      if (startsWith(rest, p)) {
        return hash - 3;
      }
    }
  }
  if (hash >= 6) {
    const std::string_view rest = s.substr(hash - 6);
    for (const auto p : kLong) {
      if (startsWith(rest, p)) {
        return hash - 6;
      }
    }
  }
  return std::string_view::npos;
}

// A status or rating answer that is the last thing received may still be arriving: its pattern already matches
// a line cut inside the last field. It is held back until its line end, another line or the rest of the field
// has arrived (eight status bits; a rating frequency with its decimals).
bool mayStillGrow(std::string_view line, std::string_view rawTail) {
  if (rawTail.find('\r') != std::string_view::npos) {
    return false;
  }
  const size_t blank = line.find_last_of(" \t\v\f\r");
  const std::string_view last = blank == std::string_view::npos ? line : line.substr(blank + 1);
  if (startsWith(line, "UPS#Q1#")) {
    return last.size() < 8;
  }
  if (startsWith(line, "UPS#F#")) {
    return last.find('.') == std::string_view::npos;
  }
  return false;
}

Reassembler& packageReassembler() {
  static Reassembler* r = new Reassembler([](const std::string& line) { ParseFromSerial(line); });
  return *r;
}

}  // namespace

Reassembler::Reassembler(Sink sink) : sink_(std::move(sink)) {}

void Reassembler::Feed(std::string_view chunk) {
  // Joining with a line break and then removing every line break is the same as appending the chunk without its
  // line feeds: line ends carry no meaning here.
  pending_.reserve(pending_.size() + chunk.size());
  while (!chunk.empty()) {
    const size_t lf = chunk.find('\n');
    pending_.append(chunk.substr(0, lf));
    if (lf == std::string_view::npos) {
      break;
    }
    chunk.remove_prefix(lf + 1);
  }

  // Every known prefix starts a candidate; whatever precedes the first one is the first candidate.
  const std::string_view text(pending_);
  starts_.clear();
  for (size_t hash = text.find('#'); hash != std::string_view::npos; hash = text.find('#', hash + 1)) {
    const size_t start = prefixStartAt(text, hash);
    if (start != std::string_view::npos && (starts_.empty() || starts_.back() != start)) {
      starts_.push_back(start);
    }
  }
  const size_t count = starts_.size() + 1;
  const auto candidateBounds = [&](size_t k) {
    const size_t from = k == 0 ? 0 : starts_[k - 1];
    const size_t to = k < starts_.size() ? starts_[k] : text.size();
    return std::make_pair(from, to);
  };

  // The pending text with its inserted line breaks is built only once a line is taken out of it.
  bool materialised = false;
  const auto currentSize = [&] { return materialised ? work_.size() : text.size() + starts_.size(); };
  const auto materialise = [&] {
    work_.clear();
    work_.reserve(text.size() + starts_.size());
    size_t from = 0;
    for (const size_t s : starts_) {
      work_.append(text.substr(from, s - from));
      work_.push_back('\n');
      from = s;
    }
    work_.append(text.substr(from));
    materialised = true;
  };

  for (size_t k = count; k-- > 0;) {
    const auto [from, to] = candidateBounds(k);
    const std::string_view raw = text.substr(from, to - from);
    const std::string_view line = trim(raw);
    if (line.empty()) {
      continue;
    }
    const bool isLast = k + 1 == count;
    bool accepted = cekIsFirstLineOK(line) && validasiByRegex(line);
    if (accepted && isLast) {
      const size_t lineEnd = static_cast<size_t>(line.data() - raw.data()) + line.size();
      accepted = !mayStillGrow(line, raw.substr(lineEnd));
    }
    if (!accepted && line.find("UPS#I#") != std::string_view::npos) {
      accepted = !isLast || currentSize() > 130;
    }
    if (!accepted) {
      continue;
    }
    if (!materialised) {
      materialise();
    }
    removeAll(work_, "\n\n", scratch_);
    removeAll(work_, line, scratch_);
    sink_(std::string(line));
    if (work_.size() > 512) {
      work_.clear();
    }
  }

  if (materialised) {
    // `text` views pending_, so it is replaced only now; the next chunk would drop these line breaks anyway.
    pending_.clear();
    for (const char c : work_) {
      if (c != '\n') {
        pending_.push_back(c);
      }
    }
  }
  if (pending_.size() > kPendingCap) {
    pending_.erase(0, pending_.size() - kPendingKeep);
  }
}

void RawSerialToQuorvex(const std::string& chunk) { packageReassembler().Feed(chunk); }

std::string PendingTextForTest() { return packageReassembler().Pending(); }

void ResetReassemblyForTest() { packageReassembler().Clear(); }

bool cekIsFirstLineOK(std::string_view line) {
  if (line.size() > 3 && (startsWithUpper(line, "UPS#") || startsWithUpper(line, "ATM#"))) {
    return true;
  }
  return line.size() > 6 && startsWithUpper(line, "SENSOR#");
}

bool validasiByRegex(std::string_view line) {
  for (const auto& p : linePatterns()) {
    if (startsWith(line, p->literal) && RE2::PartialMatch(line, p->re)) {
      return true;
    }
  }
  return false;
}

void ParseFromSerial(const std::string& line) {
  std::string l(trim(line));
  std::erase(l, '\r');
  std::erase(l, '\n');
  models::Site().SerialLine(helpers::PeerText(l, 200), helpers::Now());
  const std::vector<std::string_view> f = helpers::SplitFields(l);
  if (f.size() < 3) {
    return;
  }
  if (startsWithUpper(l, "UPS#")) {
    SetUpsdRes(l);
    return;
  }
  if (!startsWithUpper(l, "SENSOR#")) {
    return;
  }
  const std::string kind = upper(f[1]);
  const std::string_view value = f[2];
  if (kind != "TEMP" && kind != "HUMI") {
    return;  // "?" and unknown kinds
  }
  if (value.empty() || upper(value) == "ERROR") {
    models::Site().SensorReading(kind == "TEMP" ? 0 : 1, "", helpers::Now());
    return;  // a sensor failure keeps the last reading
  }
  std::string v(value);
  v = removeAllCopy(std::move(v), "%");
  const bool temp = kind == "TEMP";
  if (temp) {
    v = removeAllCopy(std::move(v), kDegreeC);
  }
  const std::string whole = v.substr(0, v.find('.'));
  models::Site().SensorReading(temp ? 0 : 1, v, helpers::Now());
  models::State().With([&](models::Shared& s) {
    auto& slot = s.My_RespAllData.Data.Sensors[temp ? 0 : 1];
    slot.Name = temp ? "area_temp" : "area_humi";
    slot.Value = whole + (temp ? " \xC2\xB0"
                                 "C"
                               : " %");
  });
}

void SetUpsdRes(const std::string& line) {
  if (std::count(line.begin(), line.end(), '#') < 2) {
    return;
  }
  const std::string kind(helpers::SplitFields(line)[1]);
  const std::string payload = removeAllCopy(line, "UPS#" + kind + "#");
  if (kind == "F") {
    pack_ups::SetUpsRated(payload);
  } else if (kind == "I") {
    pack_ups::SetUpsModel(payload);
  } else if (kind == "Q1") {
    pack_ups::SetUpsData(payload);
  } else {
    helpers::Println("RES UPS: " + helpers::PeerText(line));
  }
}

}  // namespace pack_serial
