// The resident-memory floor of the agent's libraries: a program that links the same shared libraries as the
// agent, initialises each the way the agent does (TLS for HTTP, an MQTT client, a web server object, ...), and
// does nothing else. Prints its resident memory as "VmRSS RssAnon RssFile Pss" in KB, for bench/soak.sh to set
// beside the agent's own figures.
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <libserialport.h>
#include <mqtt/async_client.h>
#include <re2/re2.h>
#include <sodium.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <string>

namespace {

std::map<std::string, long> fieldsOf(const char* path) {
  std::map<std::string, long> out;
  std::ifstream in(path);
  for (std::string key; in >> key;) {
    long value = 0;
    if (in >> value) {
      out[key] = value;
    } else {
      in.clear();
    }
    in.ignore(1 << 16, '\n');
  }
  return out;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, "https://127.0.0.1:1/");
  curl_easy_cleanup(easy);
  mqtt::async_client client("tcp://127.0.0.1:1", "floor");
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  if (sodium_init() < 0) {
    return 1;
  }
  const YAML::Node config = YAML::Load("local:\n  ip: 127.0.0.1\n");
  const RE2 pattern("^[0-9]+$");
  pugi::xml_document doc;
  doc.load_string("<a><b>1</b></a>");
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) == SP_OK) {
    sp_free_port_list(ports);
  }
  const std::string text = fmt::format("{} {}", config["local"]["ip"].as<std::string>(),
                                       RE2::FullMatch("42", pattern) ? doc.child("a").child_value("b") : "");
  auto status = fieldsOf("/proc/self/status");
  auto rollup = fieldsOf("/proc/self/smaps_rollup");
  std::printf("%ld %ld %ld %ld\n", status["VmRSS:"], status["RssAnon:"], status["RssFile:"], rollup["Pss:"]);
  return text.empty() ? 1 : 0;
}
