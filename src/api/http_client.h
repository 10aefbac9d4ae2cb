// One bounded HTTP exchange with the backend on its own libcurl handle (package-internal).
// Any thread may call performRequest; calls share nothing but the process-wide curl initialisation.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace api {

// The file part of a multipart form, streamed from an already open file.
struct FilePart {
  std::string fieldName;  // form name
  std::string fileName;   // name announced in the part (no directory)
  int fd = -1;            // open for reading; owned by the caller
  long long size = 0;     // bytes to send
};

struct HttpRequest {
  bool post = false;
  std::string url;
  std::string contentType;  // for a plain body; multipart forms announce their own
  std::string body;
  // Multipart form: text fields first (in this order), then the file part.
  bool multipart = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<FilePart> file;
};

// Where an exchange failed, matching the labels of the common request procedure.
enum class FailStage { None, Create, Send, Read, WriteField, CreateFormFile, CopyFile };

struct HttpOutcome {
  std::string body;
  std::string error;  // "" on success
  FailStage stage = FailStage::None;
  long status = 0;
};

HttpOutcome performRequest(const HttpRequest& req);

}  // namespace api
