// Loading and unloading libav around the captures, and the capture of its error lines.
#include "rtspclient/av_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#define QUORVEX_AV_STR2(x) #x
#define QUORVEX_AV_STR(x) QUORVEX_AV_STR2(x)

namespace rtspclient {
namespace {

// Sanitizer builds never unload: the leak check must still see what the libraries hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnload = false;
#else
constexpr bool kUnload = true;
#endif

// The sonames of the versions the headers describe: a library of another major version has another layout.
constexpr const char* kAvutil = "libavutil.so." QUORVEX_AV_STR(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kAvcodec = "libavcodec.so." QUORVEX_AV_STR(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvformat = "libavformat.so." QUORVEX_AV_STR(LIBAVFORMAT_VERSION_MAJOR);

thread_local std::vector<std::string>* t_av_errors = nullptr;

// The formatter of the loaded libavutil, for the log callback (which only libavutil calls, so only while it is
// loaded; every load stores it again before it sets the callback).
std::atomic<decltype(&::av_log_format_line2)> g_format_line{nullptr};

void avLogCallback(void* avcl, int level, const char* fmt, va_list vl) {
  const auto format_line = g_format_line.load(std::memory_order_acquire);
  if (level > AV_LOG_WARNING || t_av_errors == nullptr || format_line == nullptr) {
    return;
  }
  char line[1024];
  int print_prefix = 0;  // without the "[rtsp @ 0x...]" head
  format_line(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
  std::string text(line);
  if (level > AV_LOG_ERROR && text.find(kTcpFallbackWarning) == std::string::npos) {
    return;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (!text.empty()) {
    if (t_av_errors->size() >= 16) {
      t_av_errors->erase(t_av_errors->begin());
    }
    t_av_errors->push_back(std::move(text));
  }
}

struct Cache {
  std::mutex mu;
  std::weak_ptr<const AvApi> current;  // guarded by mu
};

Cache& cache() {
  static auto* c = new Cache();  // never destroyed: a capture may end while the process exits
  return *c;
}

struct Loaded : AvApi {
  void* handles[3] = {nullptr, nullptr, nullptr};  // avutil, avcodec, avformat
  bool network_up = false;
};

// Unloads (the caller holds the cache lock, so no other thread loads meanwhile).
void unload(Loaded* l) {
  if (l->network_up) {
    l->avformat_network_deinit();
  }
  if (kUnload) {
    for (int i = 2; i >= 0; --i) {
      if (l->handles[i] != nullptr) {
        ::dlclose(l->handles[i]);
      }
    }
  }
  delete l;
}

AvHandle load(std::string& error) {
  std::unique_ptr<Loaded> l(new Loaded());
  const char* names[3] = {kAvutil, kAvcodec, kAvformat};
  for (int i = 0; i < 3; ++i) {
    l->handles[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
    if (l->handles[i] == nullptr) {
      const char* why = ::dlerror();
      error = why != nullptr ? why : std::string(names[i]) + ": cannot be loaded";
      unload(l.release());
      return nullptr;
    }
  }
  // The library indices the function list names.
  constexpr int avutil = 0;
  constexpr int avcodec = 1;
  constexpr int avformat = 2;
#define QUORVEX_AV_LOAD(lib, name)                                                \
  l->name = reinterpret_cast<decltype(&::name)>(::dlsym(l->handles[lib], #name)); \
  if (l->name == nullptr) {                                                       \
    error = std::string(names[lib]) + ": no symbol " #name;                       \
    unload(l.release());                                                          \
    return nullptr;                                                               \
  }
  QUORVEX_AV_FUNCTIONS(QUORVEX_AV_LOAD)
#undef QUORVEX_AV_LOAD
  l->avformat_network_init();
  l->network_up = true;
  g_format_line.store(l->av_log_format_line2, std::memory_order_release);
  l->av_log_set_callback(avLogCallback);
  return AvHandle(l.release(), [](const AvApi* api) {
    std::lock_guard lock(cache().mu);
    unload(static_cast<Loaded*>(const_cast<AvApi*>(api)));
  });
}

}  // namespace

std::string AvApi::Error(int err) const {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, buf, sizeof buf) < 0) {
    std::snprintf(buf, sizeof buf, "Error number %d occurred", err);
  }
  return buf;
}

AvHandle AcquireAv(std::string& error) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  if (AvHandle held = c.current.lock()) {
    return held;
  }
  AvHandle fresh = load(error);
  c.current = fresh;
  return fresh;
}

bool AvLoaded() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  return !c.current.expired();
}

AvErrorCapture::AvErrorCapture() { t_av_errors = &lines_; }

AvErrorCapture::~AvErrorCapture() { t_av_errors = nullptr; }

}  // namespace rtspclient
