// JSON log appends: the time and the bytes written by one append to a file of 9 records and to one of 2,879
// records (a day of 30-second records), printed as ratios. The bytes are counted by the kernel's per-thread I/O
// accounting. For comparison, the whole-file rewrite (indented, then minified) at the same sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "encoding/json_value.h"
#include "handler/json_log.h"
#include "helpers/file_io.h"
#include "helpers/minify_json.h"
#include "models/record_json.h"

namespace {

// Measures what one append to a JSON log costs as the log grows. The benchmarks fill a log in a
// temporary WorkDir with n - 1 numbered UPS records, then time the nth and take the difference of
// two writtenBytes readings around it. That reading is the calling thread's wchar value, or -1 if
// it cannot be found, so the append has to write on the benchmark's own thread to be counted.
// Averages go out as counters, which the reporter keeps by benchmark name for main.
long long writtenBytes() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") {
      return value;
    }
  }
  return -1;
}

// Only the two timestamps depend on n, moving 30 seconds per step: record(2880) is 86,400 seconds,
// one day, after record(0).
models::UPSDataInfo record(int n) {
  models::UPSDataInfo u;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714668652 + 30 * n));
  u.Dt = models::Time::At(t + std::chrono::microseconds(41736));
  u.LastUpdateData = models::Time::At(t);
  u.Q1 = "(220.0 220.0 219.0 013 50.0 13.6 30.0 00001001";
  u.F = "#220.0 003 12.00 50.0";
  u.UPSOn = 1;
  u.Model = "SMART-UPS 1000";
  u.Stream = {"220.0", "220.0", "50.0", "219.0", "013", "13.6", 100, "30.0"};
  return u;
}

std::string recordBytes() {
  encoding::JsonWriter w;
  models::WriteUPSDataInfo(w, record(0), models::MemberOrder::Alphabetical);
  return w.str();
}

struct WorkDir {
  WorkDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvex-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in the buffer, so it needs tmpl's own
    // storage. path stays empty if it fails.
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path = tmpl;
    }
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// The nth append (n = state.range(0)) to a file holding n-1 records this process wrote.
void BM_AppendInPlace(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  WorkDir dir;
  long long bytes = 0;
  int round = 0;
  std::vector<double> seconds;
  for (auto _ : state) {
    const std::string name = (dir.path / ("log" + std::to_string(round++) + ".json")).string();
    // The file is filled again on every round, 2,879 appends for n = 2880; manual timing keeps
    // them out of the result.
    for (int i = 1; i < n; ++i) {
      handler::AppendDataToFileAllLog(name, record(i));
    }
    const auto rec = record(n);
    // Both counter readings lie outside t0 and t1, so the cost of reading /proc is not timed.
    // Reading does not raise wchar either.
    const long long w0 = writtenBytes();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string err = handler::AppendDataToFileAllLog(name, rec);
    const auto t1 = std::chrono::steady_clock::now();
    bytes += writtenBytes() - w0;
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    state.SetIterationTime(seconds.back());
    std::filesystem::remove(name);
  }
  state.counters["bytes_written"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["record_bytes"] = static_cast<double>(recordBytes().size());
  // The median resists the other users of this machine better than the mean.
  if (!seconds.empty()) {
    // A full sort is not needed: nth_element puts just the middle value in place, index 20 of 40
    // samples.
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    state.counters["median_us"] = seconds[seconds.size() / 2] * 1e6;
  }
}

// The same append done as a whole-file rewrite: read and decode the array, add the record, write it indented,
// then rewrite it compact.
void BM_AppendFullRewrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  WorkDir dir;
  const std::string name = (dir.path / "log.json").string();
  for (int i = 1; i < n; ++i) {
    handler::AppendDataToFileAllLog(name, record(i));
  }
  const std::string base = [&] {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string rec = [&] {
    encoding::JsonWriter w;
    models::WriteUPSDataInfo(w, record(n), models::MemberOrder::Alphabetical);
    return w.str();
  }();
  long long bytes = 0;
  for (auto _ : state) {
    // Each pass starts from the same n - 1 records; without this restore the file would grow by
    // one record a pass. The inner braces close the stream, so its bytes are written before w0 is
    // read.
    state.PauseTiming();
    {
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      out << base;
    }
    state.ResumeTiming();
    const long long w0 = writtenBytes();
    std::string content;
    helpers::ReadFileCapped(name, 1u << 30, content);
    nlohmann::json arr = nlohmann::json::parse(content);
    arr.push_back(nlohmann::json::parse(rec));
    {
      // The braces around this stream matter: it flushes as it closes, and the read below would
      // otherwise miss bytes still in its buffer.
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      out << arr.dump(4);
    }
    helpers::ReadFileCapped(name, 1u << 30, content);
    nlohmann::json again;
    encoding::ParseJSON(content, again);
    encoding::JsonWriter w;
    encoding::WriteJSONValue(w, again);
    {
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      out << w.str();
    }
    // Counts both rewrites, the indented and the compact one. The second stream is already closed,
    // so its buffer has been flushed.
    bytes += writtenBytes() - w0;
  }
  state.counters["bytes_written"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// Arg, Iterations and UseManualTime each add to the reported name, giving
// BM_AppendInPlace/10/iterations:40/manual_time. Changing any of them means changing the strings
// in main, or its printed ratios silently disappear.
BENCHMARK(BM_AppendInPlace)->Arg(10)->Arg(2880)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendFullRewrite)->Arg(10)->Arg(2880)->Iterations(20)->Unit(benchmark::kMicrosecond);

// Keeps the results so that main can print the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      // The counters differ by benchmark: the rewrite sets bytes_written but neither median_us nor
      // record_bytes, so each is looked up before use.
      if (auto it = r.counters.find("bytes_written"); it != r.counters.end()) {
        bytes[r.benchmark_name()] = it->second.value;
      }
      if (auto it = r.counters.find("median_us"); it != r.counters.end()) {
        medians[r.benchmark_name()] = it->second.value;
      }
      if (auto it = r.counters.find("record_bytes"); it != r.counters.end()) {
        recordSize = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> bytes;
  std::map<std::string, double> medians;
  double recordSize = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  const std::string a10 = "BM_AppendInPlace/10/iterations:40/manual_time";
  const std::string a2880 = "BM_AppendInPlace/2880/iterations:40/manual_time";
  const std::string f2880 = "BM_AppendFullRewrite/2880/iterations:20";
  if (rec.times.count(a10) && rec.times.count(a2880)) {
    std::printf("in-place append, 2880th over 10th: median time %.2fx (%.1f us / %.1f us), bytes written %.2fx\n",
                rec.medians[a2880] / rec.medians[a10], rec.medians[a2880], rec.medians[a10],
                rec.bytes[a2880] / rec.bytes[a10]);
    // A ratio close to 1 means that an append writes little beyond the record itself, even with
    // 2,879 records already there.
    std::printf("in-place append, bytes written per append over the record's size: %.3f (%.0f / %.0f)\n",
                rec.bytes[a2880] / rec.recordSize, rec.bytes[a2880], rec.recordSize);
  }
  if (rec.times.count(f2880) && rec.times.count(a2880)) {
    // Mean times are compared here, since the rewrite reports no median.
    std::printf("2880th append, whole-file rewrite over in-place: time %.0fx, bytes written %.0fx\n",
                rec.times[f2880] / rec.times[a2880], rec.bytes[f2880] / rec.bytes[a2880]);
  }
  benchmark::Shutdown();
  return 0;
}
