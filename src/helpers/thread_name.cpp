// Thread names through the kernel's per-thread comm field.
#include "helpers/thread_name.h"

#include <pthread.h>

#include <string>

namespace helpers {

void NameThisThread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace helpers
