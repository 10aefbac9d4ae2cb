// An NVR HTTP client whose connections outlive a request: a pool of libcurl handles, each keeping its own
// connection cache, so consecutive requests to the same NVR reuse one TCP (and TLS) connection. The Huawei driver
// sends all its queries through one process-wide client; a client built for one request and dropped afterwards
// is a fresh client (the SPC credential request uses one, with the peer's certificate verified).
//
// Requests follow nvr_http.h: the limits of GetNvrRequestLimits(), no redirects, http and https only, the proxy of
// the environment (loopback never proxied), TCP keep-alive 30 s, HTTP/2 attempted, idle connections closed after
// 90 s, at most 100 idle connections. Thread-safe: concurrent requests take different handles from the pool.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "pack_nvr/nvr_http.h"

namespace pack_nvr {

class PooledNvrClient {
 public:
  // verifyPeer false accepts the NVR's self-signed certificate (NVR connections only).
  explicit PooledNvrClient(bool verifyPeer);
  ~PooledNvrClient();
  PooledNvrClient(const PooledNvrClient&) = delete;
  PooledNvrClient& operator=(const PooledNvrClient&) = delete;

  // One exchange; `req.digest` answers a digest challenge as PerformNvrRequest does.
  NvrHttpAnswer Perform(const NvrHttpRequest& req);

  // Closes every idle connection (tests start from a clean client).
  void CloseIdle();

 private:
  void* takeHandle();
  void giveBack(void* handle);

  const bool verifyPeer_;
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL handles not in use; guarded by mu_
};

}  // namespace pack_nvr
