// What the web console reads from a request: URL-encoded form bodies, Cookie and Host headers, and the check that
// a submitted value may be stored in config.yml.
//
// What must hold besides "no crash": a form written by a standard encoder parses back to the same fields (the first
// value of a repeated name); every value the check lets through is stored, written to config.yml and read back
// unchanged, and changes no other setting; the cookie search always ends and finds a grant token put among other
// cookies; a host name read from a Host header reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/web_form.h"
#include "fuzz_support.h"
#include "helpers/percent.h"
#include "setting/config.h"

namespace {

std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Fields taken from the input ("name\x01value\x01name\x01value..."), encoded, parsed back.
void formRoundTrip(std::string_view raw) {
  fuzz::Input in(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  std::map<std::string, std::string> want;
  std::string body;
  while (!in.Empty()) {
    const std::string name(in.Until('\x01'));
    const std::string value(in.Until('\x01'));
    if (name.empty()) {
      continue;  // a pair without a name is no field
    }
    want.emplace(name, value);
    body += (body.empty() ? "" : "&") + formEncode(name) + "=" + formEncode(value);
  }
  FUZZ_CHECK(app::web::ParseForm(body) == want, body);
}

// A value the check accepts goes into config.yml and back unchanged, beside a setting it must not touch.
void storedValueSurvives(const std::string& value) {
  if (app::web::CheckValue(value) != app::web::ValueProblem::kNone) {
    return;
  }
  const std::string path = (fuzz::WorkDir() / "config.yml").string();
  std::remove(path.c_str());
  setting::Store written;
  std::string err;
  written.ReadFile(path, err);  // no file: the write-back goes to `path`
  written.Set("monstats.nvr.password", value);
  written.Set("monstats.nvr.ip", "10.0.0.5");
  FUZZ_CHECK(written.WriteBack(), value);
  setting::Store reread;
  FUZZ_CHECK(reread.ReadFile(path, err), err);
  FUZZ_CHECK(reread.GetString("monstats.nvr.password") == value,
             "[" + value + "] -> [" + reread.GetString("monstats.nvr.password") + "]");
  FUZZ_CHECK(reread.GetString("monstats.nvr.ip") == "10.0.0.5", value);
}

void cookies(const std::string& header) {
  size_t from = 0;
  size_t found = 0;
  while (auto v = app::web::CookieValue(header, "quorvex_grant", &from)) {
    FUZZ_CHECK(v->find(';') == std::string::npos, header);
    ++found;
    FUZZ_CHECK(found <= header.size(), header);
  }
  FUZZ_CHECK(from == header.size(), header);
  // A token among the visitor's other cookies is found, whatever they hold.
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string line = header;
  std::erase(line, ';');
  line = "theme=" + line + "; quorvex_grant=" + token + "; " + line;
  from = 0;
  bool seen = false;
  while (auto v = app::web::CookieValue(line, "quorvex_grant", &from)) {
    seen = seen || *v == token;
  }
  FUZZ_CHECK(seen, line);
}

void host(const std::string& header) {
  const auto h = app::web::HostOf(header);
  if (!h) {
    return;
  }
  FUZZ_CHECK(!h->empty() && h->size() <= 255, header);
  for (const char c : *h) {
    FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && c != '/' && c != '@', header);
  }
  const bool v6 = h->find(':') != std::string::npos;
  const auto again = app::web::HostOf(v6 ? "[" + *h + "]:8080" : *h + ":8080");
  FUZZ_CHECK(again && *again == *h, header + " -> " + *h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The input as a raw body: whatever it parses to stays within its size, and each value meets the check or not.
  const auto form = app::web::ParseForm(text);
  size_t total = 0;
  for (const auto& [name, value] : form) {
    total += name.size() + value.size();
  }
  FUZZ_CHECK(total <= text.size(), text);
  size_t stored = 0;
  for (const auto& [name, value] : form) {
    if (stored++ < 2) {
      storedValueSurvives(value);
    }
  }
  storedValueSurvives(helpers::PercentDecode(text, helpers::Plus::Blank));
  formRoundTrip(text);
  cookies(text);
  host(text);
  return 0;
}
