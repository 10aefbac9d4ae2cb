// Reassembly throughput on a realistic stream from the site microcontroller (sensor lines, UPS answers, CR LF
// line ends) cut into chunks of 1 to 64 bytes, and on noise without any line prefix. The line delivers about
// 11.5 KB/s; the figure to watch is bytes per second (CPU headroom) and that chunks per second stay flat as the
// number of chunks grows (no cost that accumulates with the stream).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "pack_serial/line_protocol.h"

namespace {

std::string RealisticStream(size_t bytes) {
  const std::vector<std::string> lines = {
      "SENSOR#TEMP#27.5\xC2\xB0"
      "C\r\n",
      "SENSOR#HUMI#61.2%\r\n",
      "UPS#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001\r\n",
      "SENSOR#TEMP#27.6\xC2\xB0"
      "C\r\n",
      "UPS#F##230.0 004 24.00 50.0\r\n",
      "SENSOR#HUMI#ERROR\r\n",
      "UPS#I##ACME LINE-1000 V1.2\r\n",
      "ATM#INFO-ELSE\r\n",
      "UPS#Q1#(228.0 228.0 230.0 013 50.0 2.24 31.5 00001001\r\n",
  };
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) {
    s += lines[i % lines.size()];
  }
  return s;
}

std::vector<std::string> Chunk(const std::string& s, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> len(1, 64);
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = std::min(len(rng), s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// state.range(0): number of chunks fed per iteration (the stream is cut from a long realistic text).
void BM_ReassemblyMixed(benchmark::State& state) {
  const size_t chunks = static_cast<size_t>(state.range(0));
  const std::vector<std::string> parts = Chunk(RealisticStream(chunks * 33 + 64), 11);
  const size_t n = std::min(chunks, parts.size());
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    bytes += parts[i].size();
  }
  size_t lines = 0;
  for (auto _ : state) {
    pack_serial::Reassembler r([&lines](const std::string&) { ++lines; });
    for (size_t i = 0; i < n; ++i) {
      r.Feed(parts[i]);
    }
    benchmark::DoNotOptimize(r.Pending().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
  state.counters["lines"] = static_cast<double>(lines / state.iterations());
}
BENCHMARK(BM_ReassemblyMixed)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A device that sends only noise: the pending text is capped, so the cost per chunk stays flat too.
void BM_ReassemblyNoise(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string noise(total, '\0');
  for (char& c : noise) {
    c = static_cast<char>(byte(rng));
    if (c == '#') {
      c = '.';
    }
  }
  const std::vector<std::string> parts = Chunk(noise, 13);
  for (auto _ : state) {
    pack_serial::Reassembler r([](const std::string&) {});
    for (const auto& p : parts) {
      r.Feed(p);
    }
    benchmark::DoNotOptimize(r.Pending().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * parts.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReassemblyNoise)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
