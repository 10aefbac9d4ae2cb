// LoadConfig: the start-up steps that create the program's basic files, register the key table and learn the
// host's identity.
#include "setting/config.h"

namespace setting {

const std::vector<std::pair<std::string, Value>>& DefaultKeys() {
  // Deployment values (broker host, backend URL, MQTT password) are empty: they come from config.yml or the
  // environment of the installation, never from the program.
  static const std::vector<std::pair<std::string, Value>> keys = {
      {"login.username", std::string()},
      {"login.password", std::string()},
      {"local.hostname", std::string()},
      {"local.mac-id", std::string()},
      {"local.ip-address", std::string()},
      {"local.network.interface", std::string("eth0")},
      {"mqtt.server", std::string()},
      {"mqtt.port", int64_t{1883}},
      {"mqtt.username", std::string("quorvex")},
      {"mqtt.password", std::string()},
      {"mqtt.topic.root", std::string("telvo/quorvex")},
      {"mqtt.topic.cmd", std::string("cmd")},
      {"mqtt.topic.pub", std::string("msg")},
      {"mqtt.topic.sub", std::string("cmd")},
      {"monstats.controller", std::string("orangepi-pc")},
      {"monstats.ups.interval", int64_t{2}},
      {"monstats.ups.tipe", std::string("serial-io")},
      {"monstats.ups.method", int64_t{0}},
      {"monstats.ups.usbdevlock", std::string()},
      {"monstats.api.url", std::string()},
      {"access.login", std::string("denied")},
      {"access.expired_at", std::string("2021-12-31 23:59:59")},
  };
  return keys;
}

const std::vector<std::pair<std::string, Value>>& ForcedKeys() {
  static const std::vector<std::pair<std::string, Value>> keys = {
      {"monstats.nvr.base-url", std::string()},
      {"monstats.app.debug", false},
      {"monstats.app.controller", true},
      {"local.network.interface", std::string("eth0")},
  };
  return keys;
}

}  // namespace setting
