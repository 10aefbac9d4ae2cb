// The bandwidth report: interface check, vnstat run, the filtered record and the two reply forms.
#include "bandwidth/bandwidth.h"

#include <fmt/format.h>

#include <mutex>

#include "encoding/json_writer.h"
#include "helpers/any.h"
#include "helpers/log.h"
#include "helpers/process.h"

namespace bandwidth {
namespace {

std::mutex limits_mu;
Limits limits;  // guarded by limits_mu

// Standard output and error "together". The runner keeps them apart, so the order of their bytes across the two
// streams is lost; a diagnostic is put first, where programs usually write it. Any diagnostic next to vnstat's
// JSON makes the JSON unreadable either way.
std::string combined(const helpers::ProcessResult& r) { return r.err + r.out; }

helpers::ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout, size_t cap) {
  helpers::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = timeout;
  o.output_cap = cap;
  return helpers::RunProcess(o);
}

// An empty string comes back only when the interface check itself failed; every later failure is
// turned into a JSON failure reply. An empty name counts as a missing interface, because
// interfaceExists returns false for it without setting an error.
std::string report(const std::string& name) {
  std::string checkError;
  const bool exists = interfaceExists(name, checkError);
  if (!checkError.empty()) {
    QLOG("Error: Failed to check if interface exists: " + checkError);
    return "";
  }
  if (!exists) {
    QLOG("Error: Interface", name, "does not exist. Cannot get bandwidth data.");
    return FailureReply("Interface " + name + " does not exist. Cannot get bandwidth data.");
  }

  // One copy serves the rest of the report, so the cap named in the truncation message is the one
  // vnstat ran with, even if SetLimits is called meanwhile.
  const Limits l = GetLimits();
  const helpers::ProcessResult r = run({"vnstat", "-m", "--json", "-i", name}, l.vnstatTimeout, l.vnstatOutputCap);
  if (!r.ok()) {
    const std::string e = r.ErrorText();
    QLOG("Error: Failed to execute command: " + e);
    return FailureReply("Failed to execute command: " + e);
  }

  models::NetworkInfo info;
  std::string decodeError;
  // Even a successful run can have lost output to the cap, so truncation on either stream is
  // tested before decoding; cut JSON would otherwise surface as a misleading syntax error.
  if (r.out_truncated || r.err_truncated) {
    decodeError = fmt::format("output longer than {} bytes, not read", l.vnstatOutputCap);
  } else {
    decodeError = DecodeNetworkInfo(combined(r), info);
  }
  if (!decodeError.empty()) {
    QLOG("Error: Failed to unmarshal json: " + decodeError);
    return FailureReply("Failed to unmarshal json: " + decodeError);
  }

  std::string data;
  std::string encodeError;
  if (!EncodeNetworkInfo(info, data, encodeError)) {
    QLOG("Error: Failed to marshal json: " + encodeError);
    return FailureReply("Failed to marshal json: " + encodeError);
  }
  return SuccessReply(data);
}

}  // namespace

void SetLimits(const Limits& l) {
  std::lock_guard lock(limits_mu);
  limits = l;
}

// Returns a copy, so the lock is held only for the copying and not while a child process runs.
Limits GetLimits() {
  std::lock_guard lock(limits_mu);
  return limits;
}

// There are three outcomes: true; false with `error` empty, for a missing interface or an empty
// name; and false with `error` set, when the command failed for another reason. Callers must test
// `error` before trusting false.
bool interfaceExists(const std::string& name, std::string& error) {
  error.clear();
  if (name.empty()) {
    helpers::Println("Error: Interface name is empty. Cannot get bandwidth data.");
    return false;
  }
  const Limits l = GetLimits();
  const helpers::ProcessResult r = run({"ip", "link", "show", name}, l.ipTimeout, l.ipOutputCap);
  if (r.ok()) {
    return true;
  }
  const std::string output = combined(r);
  helpers::Println("Error running command:", r.ErrorText());
  helpers::Println("Command output:", output);
  // The wording of ip's message, not its exit code, separates a missing interface from other
  // failures.
  if (output.find("does not exist") != std::string::npos) {
    return false;
  }
  error = r.ErrorText();
  return false;
}

std::string UpdateBandwidth(const std::string& name, std::string& error) {
  error.clear();
  std::string reply;
  // `reply` lives outside the lambda, so it stays empty if report throws before the assignment.
  helpers::RecoverFromPanic([&] { reply = report(name); });
  return reply;
}

std::string UpdateBandwidth(const std::string& name) {
  std::string error;
  return UpdateBandwidth(name, error);
}

// `dataJSON` is inserted unescaped and must already be valid JSON.
std::string SuccessReply(const std::string& dataJSON) {
  return "{\n\t\t\t\t\"cmd\": \"bandwidth\",\n\t\t\t\t\"error\": false,\n\t\t\t\t\"data\": " + dataJSON + "\n\t\t\t}";
}

std::string FailureReply(const std::string& message) {
  std::string quoted;
  // AppendQuoted supplies the surrounding quotes as well as the escaping, so tool output
  // containing quotes can be put in the message.
  encoding::AppendQuoted(quoted, message);
  return "{\n\t\t\"cmd\": \"bandwidth\",\n\t\t\"error\": true,\n\t\t\"data\": {\n\t\t\t\"message\": " + quoted +
         "\n\t\t}\n\t}";
}

}  // namespace bandwidth
