// libcurl exchanges with the backend: one easy handle per request, bounded in connect time, stall time and
// answer size; multipart file parts are read from the open file as curl sends them.
#include "api/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "api/api.h"

namespace api {
namespace {

std::mutex g_limits_mutex;
TransportLimits g_limits;  // guarded by g_limits_mutex

// performRequest calls this before it makes a handle. call_once makes threads that arrive together
// wait until the one global initialisation is done.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Exchange {
  CURL* curl = nullptr;
  std::string body;
  size_t maxBytes = 0;
  bool overLimit = false;
  bool finalHeaders = false;  // the headers of the final (non-redirect) answer have arrived
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Checked before appending, so body never grows past maxBytes; an answer of exactly maxBytes
  // still passes.
  if (ex->body.size() + n > ex->maxBytes) {
    ex->overLimit = true;
    return 0;  // makes curl fail the transfer with a write error
  }
  ex->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Each answer in a redirect chain begins with its own status line, which clears the flag the
  // previous header block may have set.
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    ex->finalHeaders = false;
  } else if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    // A blank line ends a header block. Interim 1xx and redirect 3xx codes leave the flag false
    // because another answer is expected after them; 200 or 404 sets it.
    ex->finalHeaders = code >= 200 && (code < 300 || code >= 400);
  }
  return n;
}

// Feeds the file part from the open descriptor with pread, so curl can rewind (a redirect) by seeking.
struct FileFeed {
  int fd = -1;
  curl_off_t size = 0;
  curl_off_t offset = 0;
  int copyErrno = 0;
  bool shrank = false;
};

size_t onReadFile(char* buf, size_t size, size_t count, void* user) {
  auto* feed = static_cast<FileFeed*>(user);
  // size is fixed before the transfer, so bytes appended to the file meanwhile are not sent.
  // Returning 0 tells curl that the part is complete.
  const curl_off_t left = feed->size - feed->offset;
  if (left <= 0) {
    return 0;
  }
  size_t want = size * count;
  if (static_cast<curl_off_t>(want) > left) {
    want = static_cast<size_t>(left);
  }
  for (;;) {
    const ssize_t got = ::pread(feed->fd, buf, want, static_cast<off_t>(feed->offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // curl reports only that a callback aborted, so the cause is kept here for performRequest to
      // turn into the error text.
      feed->copyErrno = errno;
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      // The file became shorter than announced: the part would not match its length.
      feed->shrank = true;
      return CURL_READFUNC_ABORT;
    }
    // A short read is fine: the offset moves by what was really read, and curl calls again for the
    // rest.
    feed->offset += got;
    return static_cast<size_t>(got);
  }
}

int onSeekFile(void* user, curl_off_t offset, int origin) {
  auto* feed = static_cast<FileFeed*>(user);
  // Only absolute positions within the announced size are accepted. Nothing is read here; the next
  // onReadFile starts from the new offset.
  if (origin != SEEK_SET || offset < 0 || offset > feed->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  feed->offset = offset;
  return CURL_SEEKFUNC_OK;
}

// The overall bound of one exchange: the fixed deadline plus the time the bytes it sends take at a slow pace.
std::chrono::milliseconds deadlineFor(const HttpRequest& req, const TransportLimits& limits) {
  long long sent = static_cast<long long>(req.body.size());
  for (const auto& [name, value] : req.fields) {
    sent += static_cast<long long>(name.size() + value.size());
  }
  if (req.file) {
    sent += req.file->size;
  }
  // A pace of zero or less would divide by zero or shorten the deadline, so it counts as one byte
  // per second.
  const long long pace = limits.uploadPaceBytesPerSecond > 0 ? limits.uploadPaceBytesPerSecond : 1;
  // With the default limits a 1 MiB file adds 1048576 * 1000 / 16384 = 64000 ms to the two
  // minutes, 184 seconds in all.
  return limits.requestDeadline + std::chrono::milliseconds(sent * 1000 / pace);
}

// Starts from a fresh outcome, so neither the status nor a partly received body is passed on with
// an error.
HttpOutcome fail(FailStage stage, std::string error) {
  HttpOutcome out;
  out.stage = stage;
  out.error = std::move(error);
  return out;
}

}  // namespace

TransportLimits GetTransportLimits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void SetTransportLimits(const TransportLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

HttpOutcome performRequest(const HttpRequest& req) {
  initCurlOnce();
  // One copy serves the whole request, so a change of the limits made meanwhile affects later
  // requests only.
  const TransportLimits limits = GetTransportLimits();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    return fail(FailStage::Create, "cannot create an HTTP handle");
  }
  CURL* h = curl.get();
  Exchange ex;
  ex.curl = h;
  ex.maxBytes = limits.maxAnswerBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its time-outs, which would be unsafe with requests running
  // in several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never downgrade: an answer carrying site secrets must not be fetched again over plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  // This bounds the whole transfer, redirects included, while the low-speed pair above ends one
  // that stalls earlier.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadlineFor(req, limits).count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  // Content-Type is the only header of our own; "Expect:" stops curl from waiting for a 100-continue on large
  // bodies.
  curl_slist* raw_headers = nullptr;
  if (req.post && !req.multipart && !req.contentType.empty()) {
    raw_headers = curl_slist_append(raw_headers, ("Content-Type: " + req.contentType).c_str());
  }
  if (req.post) {
    raw_headers = curl_slist_append(raw_headers, "Expect:");
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  if (req.post && !headers) {
    return fail(FailStage::Create, "cannot build the request headers");
  }
  if (headers) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // curl keeps the address of feed and reads through it during the transfer, so it has to live in
  // this scope until curl_easy_perform returns.
  FileFeed feed;
  if (req.post && req.multipart) {
    mime.reset(curl_mime_init(h));
    if (!mime) {
      return fail(FailStage::Create, "cannot create the multipart form");
    }
    for (const auto& [name, value] : req.fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr || curl_mime_name(part, name.c_str()) != CURLE_OK ||
          curl_mime_data(part, value.data(), value.size()) != CURLE_OK) {
        return fail(FailStage::WriteField, "cannot write form field " + name);
      }
    }
    if (req.file) {
      feed.fd = req.file->fd;
      feed.size = req.file->size;
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr || curl_mime_name(part, req.file->fieldName.c_str()) != CURLE_OK ||
          curl_mime_filename(part, req.file->fileName.c_str()) != CURLE_OK ||
          curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
          curl_mime_data_cb(part, feed.size, onReadFile, onSeekFile, nullptr, &feed) != CURLE_OK) {
        return fail(FailStage::CreateFormFile, "cannot create the file part");
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (req.post) {
    // curl does not copy the body: req.body must stay unchanged until the transfer ends. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  HttpOutcome out;
  // Read before the result is examined, because the redirect test further down needs the status of
  // a failed transfer too.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc == CURLE_OK) {
    out.body = std::move(ex.body);
    return out;
  }
  // The causes noted by the callbacks come before curl's own code, which would say only that a
  // callback aborted or a write failed.
  if (feed.copyErrno != 0) {
    return fail(FailStage::CopyFile, std::strerror(feed.copyErrno));
  }
  if (feed.shrank) {
    return fail(FailStage::CopyFile, "file became shorter while it was sent");
  }
  if (ex.overLimit) {
    return fail(FailStage::Read, "answer larger than " + std::to_string(ex.maxBytes) + " bytes");
  }
  // The buffer holds the more detailed message but may be left empty; the general text for the
  // code then stands in.
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  const bool redirected = out.status >= 300 && out.status < 400;
  // The same curl code has two causes. After a 3xx answer it was the redirect target that was
  // refused; without one, the request's own address is at fault, which the next test reports as a
  // Create failure.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirected) {
    return fail(FailStage::Send, "redirect to an address that is not https refused");
  }
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(FailStage::Create, std::move(text));
  }
  // Once the final headers have arrived, a time-out or broken connection counts as a failed read
  // of the answer; before that, as a failed send.
  return fail(ex.finalHeaders ? FailStage::Read : FailStage::Send, std::move(text));
}

}  // namespace api
