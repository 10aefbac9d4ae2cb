// The built-in template set and the pages rendered from it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/web_assets.h"
#include "app/webserve.h"

namespace {

// Positions of `needles` in `text`, in order; fails at the first one missing or out of order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  // The search position moves past each match, so a needle listed twice needs two separate
  // occurrences in the text. In the settings page list, the second "IP Address" has to come after
  // "NVR Configuration"; the one under "Local Configuration" cannot stand for it.
  size_t pos = 0;
  for (const auto& n : needles) {
    const size_t at = text.find(n, pos);
    // The assertion stops this helper before npos is used to work out the next position. It
    // returns from the helper only, so the calling test goes on with its later checks.
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << n;
    pos = at + n.size();
  }
}

// Splits the built-in assets into folders and files, checks both lists, then loads the set and
// looks up each file in it. The lists are compared element by element, so the order in which
// Assets() yields its entries matters too.
TEST(WebTemplatesTest, TheBuiltInSetHoldsThePagesUnderTheirFullPaths) {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  for (const auto& e : app::Assets()) {
    (e.isDir ? dirs : files).emplace_back(e.path);
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{"/", "/templates"}));
  // The three pages of the settings console, and the technician's site page.
  EXPECT_EQ(files, (std::vector<std::string>{"/templates/login.tmpl", "/templates/new.tmpl", "/templates/old.tmpl",
                                             "/templates/site.tmpl"}));

  // The load writes one line per template to stderr, and the loop below looks for it. The capture
  // ends before the first assertion, so a failed load cannot leave stderr captured.
  testing::internal::CaptureStderr();
  auto [set, error] = app::loadTemplate();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set) << error;
  for (const auto& f : files) {
    EXPECT_TRUE(set->Has(f)) << f;
    EXPECT_NE(log.find("nama template: " + f), std::string::npos) << log;
  }
  // Templates are looked up by full path: the bare file name finds nothing, and the folder entry
  // does not become a template.
  EXPECT_FALSE(set->Has("login.tmpl"));
  EXPECT_FALSE(set->Has("/templates"));

  // Every value goes through HTML escaping: no triple or ampersand tags anywhere.
  for (const auto& e : app::Assets()) {
    EXPECT_EQ(e.content.find("{{{"), std::string_view::npos) << e.path;
    EXPECT_EQ(e.content.find("{{&"), std::string_view::npos) << e.path;
  }
}

TEST(WebTemplatesTest, OnlyTmplFilesAreParsedAndAParseErrorStopsTheLoad) {
  // Both "{{#broken" entries would fail to parse, so a successful load proves that they were
  // skipped. The suffix check is case-sensitive: b.TMPL is passed over just like notes.txt.
  const app::AssetEntry ok[] = {{"/", true, {}},
                                {"/templates/a.tmpl", false, "A {{x}}"},
                                {"/templates/notes.txt", false, "{{#broken"},
                                {"/templates/b.TMPL", false, "{{#broken"}};
  auto [set, error] = app::loadTemplateFrom(ok);
  ASSERT_TRUE(set) << error;
  EXPECT_EQ(set->Render("/templates/a.tmpl", {{"x", "<i>"}}), "A &lt;i&gt;");
  EXPECT_FALSE(set->Has("/templates/notes.txt"));

  // One bad template fails the whole load, even though a.tmpl before it is fine: no set is
  // returned, and the error names the path of the template that broke.
  const app::AssetEntry broken[] = {{"/templates/a.tmpl", false, "A"}, {"/templates/c.tmpl", false, "{{#open}} x"}};
  auto [none, err] = app::loadTemplateFrom(broken);
  EXPECT_FALSE(none);
  EXPECT_NE(err.find("/templates/c.tmpl"), std::string::npos) << err;
}

TEST(WebTemplatesTest, WithoutATemplateSetTheConsoleIsNotServed) {
  // The console task's catch-all turns this into "Recovered from panic:" and the rest of the agent runs on.
  app::web::ConsoleServer router;
  // The same null set gives two outcomes: RunWebServer throws, while StartWebServer returns null.
  // A caller of StartWebServer has to test the pointer instead of expecting an exception.
  EXPECT_THROW(app::RunWebServer(router, nullptr, "/templates/"), std::runtime_error);
  EXPECT_EQ(app::StartWebServer(nullptr, "/templates/", "127.0.0.1", 0), nullptr);
}

TEST(WebTemplatesTest, TheSettingsPageHasItsSectionsFieldsAndChoices) {
  auto [set, error] = app::loadTemplate();
  ASSERT_TRUE(set) << error;
  const std::string page = set->Render("/templates/new.tmpl", {{"title", "Quorvex Monitoring System"}});
  // Each ExpectInOrder call starts again from the top of the page, so the lists below fix the
  // order inside themselves but not relative to one another.
  ExpectInOrder(page, {"<title>PI admin controller</title>", "navbar-dark", "Management", "href=\"/logout\"", "Logout",
                       ">Settings</h1>", "method=\"POST\" action=\"/\""});
  // Labels such as "Username", "Password" and "Type" recur in several sections, and the section
  // headings between them tie each one to its place. The first "IP Address" must also come before
  // "Public IP Address": were the plain label missing, it would match inside the longer one, and
  // the search for "Public IP Address" would then start too late.
  ExpectInOrder(page, {"Local Configuration",
                       "Hostname",
                       "IP Address",
                       "Public IP Address",
                       "MAC ID",
                       "Dev Configuration",
                       "Is Production",
                       "Enable Controller",
                       "Login Configuration",
                       "Username",
                       "Password",
                       "Monstats Configuration",
                       "Controller",
                       "NVR Configuration",
                       "IP Address",
                       "Username",
                       "Password",
                       "Type",
                       "Login URL (Only SPC)",
                       "UPS Configuration",
                       "Interval",
                       "Type",
                       "API Configuration",
                       "API File URL",
                       "MQTT Configuration",
                       "Server",
                       "Port",
                       "Username",
                       "Password",
                       "MQTT Topic Configuration",
                       "CMD Topic",
                       "PUB Topic",
                       "Root Topic",
                       "SUB Topic",
                       ">Save",
                       "fixed-bottom"});
  // The "<" after "Orange 3" ends the label there, so the "Orange 3LTS" choice cannot satisfy it.
  ExpectInOrder(page, {"value=\"orangepi-pc\">Orange PI", "value=\"orangepi-3\">Orange 3<",
                       "value=\"orangepi-3-lts\">Orange 3LTS"});
  ExpectInOrder(page,
                {"value=\"spc\">SPC", "value=\"huawei\">Huawei", "value=\"hikvision\">Hikvision", "value=\"gsb\">GSB"});
  ExpectInOrder(page, {"value=\"analog-io\">Analog IO", "value=\"serial-io\">Serial IO"});
  for (const char* field :
       {"local_hostname", "local_ip",        "local_public_ip", "local_mac_id",   "login_username", "login_password",
        "controller",     "nvr_ip",          "nvr_username",    "nvr_password",   "nvr_type",       "login_url",
        "ups_interval",   "ups_type",        "api_url",         "mqtt_server",    "mqtt_port",      "mqtt_username",
        "mqtt_password",  "mqtt_root_topic", "mqtt_cmd_topic",  "mqtt_pub_topic", "mqtt_sub_topic"}) {
    // The quotes on both sides make this match a whole name attribute, so a longer field name that
    // contains this one does not count.
    EXPECT_NE(page.find("name=\"" + std::string(field) + "\""), std::string::npos) << field;
  }
  // The two read-only choices are disabled, so they are never submitted.
  EXPECT_EQ(page.find("name=\"config_debug\""), std::string::npos);
  // Only the title was passed to Render, so the stored choice comes out as an empty data-value.
  EXPECT_NE(page.find("id=\"config_debug\" data-value=\"\" disabled"), std::string::npos);
  // The page shows no form error unless there is one.
  EXPECT_EQ(page.find("form-error"), std::string::npos);
}

TEST(WebTemplatesTest, TheLoginPage) {
  auto [set, error] = app::loadTemplate();
  ASSERT_TRUE(set) << error;
  // Rendered with a title alone, as for an ordinary login. The checks below show that the notice
  // and the setup code field stay out of the page when their values are absent.
  const std::string page = set->Render("/templates/login.tmpl", {{"title", "Enter Login Credentials"}});
  ExpectInOrder(page,
                {"<title>PI admin controller</title>", "Management", "Enter Login Credentials", "action=\"/login\"",
                 "name=\"login_username\"", "placeholder=\"Enter username\"", "name=\"login_password\"",
                 "placeholder=\"Enter password\"", "Submit", "fixed-bottom", "bi-facebook"});
  EXPECT_EQ(page.find("id=\"notice\""), std::string::npos);
  // The setup code is asked for in setup mode only, before the credentials.
  EXPECT_EQ(page.find("setup_code"), std::string::npos);
  // Passing a "setup" value is what brings in the setup code field; the title is only text and
  // does not switch the mode.
  const std::string setup =
      set->Render("/templates/login.tmpl", {{"title", "Setup Login Credentials"}, {"setup", "setup"}});
  ExpectInOrder(setup, {"Setup Login Credentials", "action=\"/login\"", "name=\"setup_code\"",
                        "placeholder=\"Enter setup code\"", "setup-code.txt", "name=\"login_username\""});
}

}  // namespace
