// The route script the recorder stand-ins share (see fake_recorder.h).
#include "support/fake_recorder.h"

#include "support/temp_dir.h"

namespace support {

// Loads each route's fixture document into routes_ at construction and lets a test rescript it
// later. The setters take mu_, which the handlers also hold while they look a route up.
FakeRecorder::FakeRecorder(std::string family, const std::map<std::string, std::string>& fixtures)
    : family_(std::move(family)) {
  for (const auto& [route, file] : fixtures) {
    routes_[route] = Route{Mode::Fixture, fixture(file)};
  }
}

std::string FakeRecorder::fixture(const std::string& fileName) const { return ReadFixture(family_ + "/" + fileName); }

void FakeRecorder::SetBody(const std::string& route, std::string body) {
  std::lock_guard lock(mu_);
  // Replaces the whole route, so an earlier SetMode is undone; SetMode after SetBody keeps the
  // body.
  routes_[route] = Route{Mode::Fixture, std::move(body)};
}

void FakeRecorder::UseFixture(const std::string& route, const std::string& fileName) {
  SetBody(route, fixture(fileName));
}

void FakeRecorder::SetMode(const std::string& route, Mode mode) {
  std::lock_guard lock(mu_);
  routes_[route].mode = mode;
}

}  // namespace support
