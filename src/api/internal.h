// Pieces shared by the files of package api (not used outside it). Any thread may call them.
#pragma once

#include <string>

#include "api/api.h"
#include "api/http_client.h"

namespace api {

// The MQTT link's flag, the program's sign that the network is up.
bool linkUp();
// A machine id made safe as one path segment (unreserved characters stay, the rest is percent-encoded).
std::string escapePathSegment(const std::string& s);
// Runs the exchange; with logFailures, logs the label of the failed step and the error.
Result exchange(const HttpRequest& req, bool logFailures);
// Today's local date, YYYY-MM-DD, by the process clock.
std::string todayLocal();

}  // namespace api
