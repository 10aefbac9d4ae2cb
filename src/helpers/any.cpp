// NvrLog and the catch-all.
#include "helpers/any.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "helpers/clock.h"
#include "helpers/fd.h"
#include "helpers/log.h"

namespace helpers {

// The descriptor is closed on every return path by UniqueFd; errors come back as text and are not
// thrown by the file calls, since the path lookup uses `ec`.
std::string NvrLog(const std::string& message, const std::string& fileName) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(fileName, ec);
  if (ec) {
    return "failed to get absolute path: " + ec.message();
  }
  const UniqueFd fd(::open(abs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return fmt::format("failed to open or create log file: open {}: {}", abs.string(), std::strerror(errno));
  }
  const auto now = Now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The part of the time below one second, padded to six digits below: 1500 microseconds past the
  // second print as ".001500".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::string head = FormatLocal(secs, "%Y/%m/%d %H:%M:%S");
  const std::string line = fmt::format("{}.{:06d}: {}\n", head, micros, message);
  std::string err;
  // One write of the whole line: O_APPEND keeps concurrent lines whole.
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  // A short write is an error too, though its part of the line is already in the file. It sets no
  // errno, hence the fixed text.
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    err = fmt::format("failed to write log message: write {}: {}", abs.string(),
                      n < 0 ? std::strerror(errno) : "short write");
  }
  return err;
}

// Rethrows the exception so that the handlers can find its type; `e` must not be null. Thrown
// strings and C strings give their own text, and other types a fixed one.
std::string PanicText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

void RecoverFromPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // current_exception is non-null only because this runs inside the handler. An empty `body`
    // ends here as well, through std::bad_function_call.
    Println("Recovered from panic:", PanicText(std::current_exception()));
  }
}

}  // namespace helpers
