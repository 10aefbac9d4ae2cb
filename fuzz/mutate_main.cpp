// A small stand-in for libFuzzer's main, for the sanitizer build of the tests: every fuzz target is run on each
// file of its seed corpus, then for a given number of seconds on mutations of those seeds (bits flipped, bytes
// set, inserted, removed and repeated, seeds spliced), with a seeded random generator so that a run can be
// repeated. No coverage feedback: it finds what lies a few edits away from a real answer shape, cheaply, on
// every CI run; fuzz/run.sh is the coverage-guided search.
//
// Usage: fuzz_<what> CORPUS_DIR [SECONDS [SEED]]
// The input being run when a sanitizer or a broken property stops the program is written to
// fuzz-crash-<target>-<seed> in the working folder first.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

constexpr size_t kMaxInput = 64 * 1024;

// The input under test and where it goes if the program dies on it (filled before any run; used from a signal
// handler or the sanitizer's death callback, so only plain system calls there).
std::vector<uint8_t> g_current;
char g_crashPath[512];

void SaveCurrent() {
  const int fd = ::open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  size_t done = 0;
  while (done < g_current.size()) {
    const ssize_t n = ::write(fd, g_current.data() + done, g_current.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  static const char note[] = "\nfuzz: the input is saved beside, as fuzz-crash-*\n";
  [[maybe_unused]] const ssize_t n = ::write(2, note, sizeof note - 1);
}

void OnFatalSignal(int sig) {
  SaveCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void Run(const std::vector<uint8_t>& input) {
  g_current = input;
  LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
}

std::vector<uint8_t> Mutate(const std::vector<std::vector<uint8_t>>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::vector<uint8_t> out = seeds[pick(seeds.size())];
  static const uint8_t kInteresting[] = {0,   1,    0x7f, 0x80, 0xff, '"', '\\', '<', '>', '&', '#', ':',
                                         ',', '\n', '\r', '{',  '}',  '[', ']',  '%', '0', '9', '-', ' '};
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (!out.empty()) {
          out[pick(out.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        break;
      case 1:  // set a byte to a random or a telling value
        if (!out.empty()) {
          out[pick(out.size())] = (rng() & 1) ? static_cast<uint8_t>(rng()) : kInteresting[pick(sizeof kInteresting)];
        }
        break;
      case 2: {  // insert a few bytes
        const size_t at = pick(out.size() + 1);
        const size_t n = 1 + pick(8);
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) {
          b = (rng() & 1) ? static_cast<uint8_t>(rng()) : kInteresting[pick(sizeof kInteresting)];
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 3: {  // remove a range
        if (!out.empty()) {
          const size_t at = pick(out.size());
          const size_t n = 1 + pick(std::min<size_t>(out.size() - at, 64));
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      }
      case 4: {  // repeat a range
        if (!out.empty()) {
          const size_t at = pick(out.size());
          const size_t n = 1 + pick(std::min<size_t>(out.size() - at, 256));
          const std::vector<uint8_t> part(out.begin() + static_cast<std::ptrdiff_t>(at),
                                          out.begin() + static_cast<std::ptrdiff_t>(at + n));
          const size_t times = 1 + pick(16);
          for (size_t t = 0; t < times && out.size() + part.size() <= kMaxInput; ++t) {
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), part.begin(), part.end());
          }
        }
        break;
      }
      case 5: {  // splice: the front of this input, the back of another seed
        const auto& other = seeds[pick(seeds.size())];
        const size_t keep = pick(out.size() + 1);
        const size_t from = pick(other.size() + 1);
        out.resize(keep);
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 6:  // cut the end
        out.resize(pick(out.size() + 1));
        break;
      default: {  // a digit run made long or a number made extreme
        const size_t at = pick(out.size() + 1);
        static const char* kNumbers[] = {"-1", "0", "4294967296", "99999999999999999999", "-2147483649", "1e308"};
        const std::string n = kNumbers[pick(std::size(kNumbers))];
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), n.begin(), n.end());
        break;
      }
    }
  }
  if (out.size() > kMaxInput) {
    out.resize(kMaxInput);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [SECONDS [SEED]]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  std::snprintf(g_crashPath, sizeof g_crashPath, "fuzz-crash-%s-%llu", name.c_str(),
                static_cast<unsigned long long>(seed));
  // Under a sanitizer its own handlers report the fault and call the death callback; without one the input is
  // saved from the signal handler.
  std::signal(SIGABRT, OnFatalSignal);
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(SaveCurrent);
  } else {
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      std::signal(sig, OnFatalSignal);
    }
  }
  // What the parsers print would be millions of lines: standard output goes to /dev/null, the summary to standard
  // error.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }

  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(corpus, ec)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    seeds.emplace_back();  // no seeds: mutations of the empty input
  }
  for (const auto& s : seeds) {
    Run(s);
  }

  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = seeds.size();
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 32; ++i) {
      Run(Mutate(seeds, rng));
      ++runs;
    }
  }
  std::fprintf(stderr, "%s: %zu seeds, %llu runs in %.0f s (seed %llu), no finding\n", name.c_str(), seeds.size(),
               static_cast<unsigned long long>(runs), seconds, static_cast<unsigned long long>(seed));
  return 0;
}
