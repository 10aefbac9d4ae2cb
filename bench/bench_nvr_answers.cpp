// What an oversized channel list costs the agent: one get_nvr_info against a fake recorder (in a child process, so
// the figures are the agent's alone) whose channel list holds 8, 8,000 or 120,000 channels (the last about 15 MB).
// Prints, per list, whether the command succeeded, the agent's resident peak during it, its resident size after
// it, and the size of the all_data record that the status publisher would send from then on.
// Run: build/bench_nvr_answers
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "models/global_var.h"
#include "models/record_json.h"
#include "pack_nvr/frame.h"
#include "pack_nvr/seams.h"
#include "support/fake_hikvision.h"

namespace {

long statusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) {
    return -1;
  }
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kb = std::strtol(line + n + 1, nullptr, 10);
    }
  }
  std::fclose(f);
  return kb;
}

void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

std::string channelList(int channels) {
  std::string out = "<ChannelInfoList>";
  for (int i = 1; i <= channels; ++i) {
    out += fmt::format(
        "<ChannelInfo><id>{}</id><EagleEye><StreamFusion><InsertChanNo>{}</InsertChanNo></StreamFusion></EagleEye>"
        "</ChannelInfo>",
        i, i);
  }
  return out + "</ChannelInfoList>";
}

size_t allDataBytes() {
  const models::RespAllData record = models::State().With([](models::Shared& s) { return s.My_RespAllData; });
  std::string text;
  models::EncodeAllData(record, text);
  return text.size();
}

}  // namespace

int main() {
  const int sizes[] = {8, 8000, 120000};
  for (const int channels : sizes) {
    int toParent[2];
    int toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) {
      return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(toChild[1]);
      close(toParent[0]);
      support::FakeHikvision nvr;
      nvr.SetBody("/AUXInfo/attributes/Channels", channelList(channels));
      const int port = nvr.port();
      (void)!write(toParent[1], &port, sizeof port);
      char c;
      while (read(toChild[0], &c, 1) > 0) {
      }
      nvr.Stop();
      _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    int port = 0;
    if (read(toParent[0], &port, sizeof port) != sizeof port) {
      return 1;
    }
    models::State().Reset();
    models::State().With([&](models::Shared& s) {
      s.My_NVRSetData.Tipe = "hikvision";
      s.My_NVRSetData.Ip = "127.0.0.1:" + std::to_string(port);
      s.My_NVRSetData.Username = "admin";
      s.My_NVRSetData.Password = "s3cret!";
    });
    pack_nvr::SetStateReports(pack_nvr::StateReportFunctions::Dropped());
    resetPeak();
    const long before = statusKb("VmRSS");
    const bool ok = !pack_nvr::GetNVR_Exec("get_nvr_info", "", false).empty();
    const long peak = statusKb("VmHWM");
    const long after = statusKb("VmRSS");
    std::printf(
        "%6d channels (%5.1f MB answer): %-9s resident %.1f MB before, peak %.1f MB, %.1f MB after; "
        "all_data %zu bytes\n",
        channels, channelList(channels).size() / 1e6, ok ? "served" : "refused", before / 1024.0, peak / 1024.0,
        after / 1024.0, allDataBytes());
    std::fflush(stdout);
    close(toChild[1]);
    waitpid(child, nullptr, 0);
  }
  return 0;
}
