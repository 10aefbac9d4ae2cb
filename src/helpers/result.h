// The outcome of an operation that asks a peer or reads something: the answer it brought, or why it failed. The
// one result type of the agent's requests (backend, recorders) and decoders; an operation with nothing to
// answer leaves the body empty. Plain value; any thread.
#pragma once

#include <string>
#include <utility>

namespace helpers {

struct Result {
  std::string body;   // the answer (a peer's body, a JSON text, ...)
  std::string error;  // "" on success, otherwise why it failed
  bool ok() const { return error.empty(); }

  static Result Ok(std::string body = {}) { return Result{std::move(body), {}}; }
  static Result Fail(std::string error) { return Result{{}, std::move(error)}; }
};

}  // namespace helpers
