// Form bodies, cookies and the check that keeps submitted values from breaking config.yml.
#include "app/web_form.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using app::web::CheckValue;
using app::web::CookieValue;
using app::web::ParseForm;
using app::web::ValueProblem;

// Feeds fixed strings to the parsing helpers of the console, with no server involved. Repeated
// names are treated differently: `ParseForm` keeps the first value, while `CookieValue` hands out
// each in turn. `CheckValue` names the reason for a refusal, and `HostOf` yields either a
// normalized host or nothing.
TEST(WebFormTest, FirstValueOfARepeatedFieldWins) {
  std::string body;
  for (int i = 0; i < 1000; ++i) {
    body += "nvr_ip=10.0.0." + std::to_string(i) + "&";
  }
  // Odd pieces are tolerated: "flag" has no equals sign and reads as empty, "=orphan" is kept
  // under the empty name, and the gap in "&&" does not overwrite it.
  body += "flag&=orphan&&mqtt_port=1884";
  const auto form = ParseForm(body);
  EXPECT_EQ(form.at("nvr_ip"), "10.0.0.0");
  EXPECT_EQ(form.at("flag"), "");
  EXPECT_EQ(form.at("mqtt_port"), "1884");
  EXPECT_EQ(form.at(""), "orphan");
}

TEST(WebFormTest, ValueCheck) {
  struct Case {
    std::string value;
    ValueProblem want;
  };
  // The limit counts bytes: 1024 pass, 1025 do not. Explicit lengths keep a zero byte inside its
  // string. Markup passes, as this check is not about HTML.
  const Case cases[] = {
      {"", ValueProblem::kNone},
      {"192.168.1.64", ValueProblem::kNone},
      {"<script>alert(1)</script>", ValueProblem::kNone},  // escaped on the page, harmless in YAML
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ValueProblem::kNone},
      {std::string(1024, 'a'), ValueProblem::kNone},
      {std::string(1025, 'a'), ValueProblem::kTooLong},
      {"a\nmqtt:\n  server: evil", ValueProblem::kControl},
      {"a\rb", ValueProblem::kControl},
      {std::string("a\0b", 3), ValueProblem::kControl},
      {"tab\there", ValueProblem::kControl},
      {"del\x7F", ValueProblem::kControl},
      {"c1\xC2\x85", ValueProblem::kControl},  // U+0085, a YAML line break
      {"\xFF\xFE", ValueProblem::kNotText},
      {"\xC3", ValueProblem::kNotText},          // cut sequence
      {"\xC0\xAF", ValueProblem::kNotText},      // overlong "/"
      {"\xED\xA0\x80", ValueProblem::kNotText},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckValue(c.value), c.want) << testing::PrintToString(c.value);
  }
}

TEST(WebFormTest, FindsEveryCookieOfAName) {
  // Holds a doubled blank, a quoted value with a blank after it, and a longer name that merely
  // begins with the wanted one and must not match.
  const std::string header = "a=1; quorvex_grant=old;  quorvex_grant=\"new\" ;b=2;quorvex_grantx=no";
  // The position is moved past each match, so repeated calls walk the header until nothing is
  // left. Without it, as for "b", the search starts at the beginning.
  size_t from = 0;
  EXPECT_EQ(CookieValue(header, "quorvex_grant", &from), "old");
  EXPECT_EQ(CookieValue(header, "quorvex_grant", &from), "new");
  EXPECT_EQ(CookieValue(header, "quorvex_grant", &from), std::nullopt);
  EXPECT_EQ(CookieValue(header, "b"), "2");
  EXPECT_EQ(CookieValue("", "b"), std::nullopt);
  EXPECT_EQ(CookieValue(";;=;", "b"), std::nullopt);
}

TEST(WebFormTest, TheHostAHostHeaderNames) {
  // The port is checked and dropped, letters become lower case and one final dot goes. 65536 is
  // one above the highest port, and "8o" is not a number.
  const struct {
    const char* header;
    std::optional<std::string> host;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1"},
      {"Board.Local.:80", "board.local"},
      {" localhost ", "localhost"},
      {"[::1]:8080", "::1"},
      {"[FE80::1%25eth0]", "fe80::1%25eth0"},
      {"::1", std::nullopt},  // an IPv6 address without brackets
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"host:", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:8o", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},  // once "." with its final dot taken off, which would not read the same again
      {"a..b:80", std::nullopt},
      {".a", std::nullopt},
      {"user@evil.example", std::nullopt},
      {"evil.example/x", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::web::HostOf(c.header), c.host) << c.header;
  }
}

}  // namespace
