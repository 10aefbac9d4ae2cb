// The agent's entry point: start-up in its fixed order, then the long-running tasks; never returns.
#include <thread>

#include "helpers/log.h"

int main() {
  QLOG("Quorvex Started!");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}
