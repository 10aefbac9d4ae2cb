// NvrLog (one time-stamped line appended to a text log) and RecoverFromPanic (the catch-all around task bodies).
// Both may be called from any thread.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace helpers {

// Appends "YYYY/MM/DD HH:MM:SS.ffffff: message\n" to `fileName` (created 0644 when missing) with one write, so
// concurrent calls each leave one whole line. Returns "" or the error text.
std::string NvrLog(const std::string& message, const std::string& fileName);

// Runs a task body under the catch-all: an exception escaping it is printed on standard output as
// "Recovered from panic: <what>" and the body ends normally; the process runs on.
void RecoverFromPanic(const std::function<void()>& body);

// The text of an exception caught by the catch-all (what() for standard exceptions).
std::string PanicText(const std::exception_ptr& e);

}  // namespace helpers
