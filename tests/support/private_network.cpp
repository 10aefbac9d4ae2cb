// A network namespace of the process's own (see private_network.h).
#include "support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helpers/fd.h"
#include "helpers/file_io.h"

namespace support {
namespace {

// Moves the process into a new network namespace and brings up its loopback interface, which
// starts out down. If a plain unshare is refused, it adds a user namespace and maps the caller's
// own ids into it through /proc.
void writeProc(const char* path, const std::string& text) {
  const helpers::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (fd.valid()) {
    helpers::WriteAll(fd.get(), text);
  }
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Read before the unshare: in a new user namespace without a mapping, these calls return the
    // overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    // Must precede gid_map: the kernel refuses an unprivileged gid mapping until setgroups is
    // denied.
    writeProc("/proc/self/setgroups", "deny");
    // For uid 1000 this writes "1000 1000 1": one id, mapped to itself.
    writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  const helpers::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    return std::string("socket: ") + std::strerror(errno);
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
    return std::string("loopback up: ") + std::strerror(errno);
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
    return std::string("loopback up: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace support
