// A pooled NVR HTTP client (see pooled_client.h).
#include "pack_nvr/pooled_client.h"

#include <curl/curl.h>

#include <mutex>

namespace pack_nvr {
namespace {

// Lends libcurl handles to requests and takes them back with their connections still open. Perform
// takes an idle handle or creates one, resets its options, runs the exchange through
// PerformNvrRequestOn and returns the handle. The mutex guards the idle list alone and is not held
// during a transfer, so requests run side by side.
constexpr size_t kIdleHandles = 100;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

PooledNvrClient::PooledNvrClient(bool verifyPeer) : verifyPeer_(verifyPeer) { globalInit(); }

PooledNvrClient::~PooledNvrClient() { CloseIdle(); }

void PooledNvrClient::CloseIdle() {
  std::vector<void*> handles;
  {
    std::lock_guard lock(mu_);
    // Emptying the list under the lock lets the handles be closed outside it; handles on loan are
    // unaffected.
    handles.swap(idle_);
  }
  for (void* h : handles) {
    curl_easy_cleanup(static_cast<CURL*>(h));
  }
}

void* PooledNvrClient::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connection is the likeliest to be still
      // open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void PooledNvrClient::giveBack(void* handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

NvrHttpAnswer PooledNvrClient::Perform(const NvrHttpRequest& req) {
  CURL* c = static_cast<CURL*>(takeHandle());
  if (c == nullptr) {
    NvrHttpAnswer out;
    out.error = "curl_easy_init failed";
    out.stage = NvrFailStage::Create;
    return out;
  }
  // Options are set anew for every request; the reset keeps the handle's live connections.
  curl_easy_reset(c);
  NvrHandleOptions options;
  options.verifyPeer = verifyPeer_;
  options.keepConnections = true;
  NvrHttpAnswer out = PerformNvrRequestOn(c, req, options);
  giveBack(c);
  return out;
}

}  // namespace pack_nvr
