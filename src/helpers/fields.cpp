// Splitting command texts and controller lines into their fields (see fields.h).
#include "helpers/fields.h"

namespace helpers {

// Keeps empty fields: "a,,b" gives "a", "" and "b", and an empty text gives one empty field. The
// views point into `text`, whose characters must outlive them.
std::vector<std::string_view> SplitFields(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> SplitFieldsCopied(std::string_view text, char separator) {
  const std::vector<std::string_view> views = SplitFields(text, separator);
  return {views.begin(), views.end()};
}

// Skips `index` separators without building a list: index 1 of "a,b,c" starts at 2, ends at 3 and
// gives "b". A missing field and an empty one both return an empty view.
std::string_view Field(std::string_view text, size_t index, char separator) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      return {};
    }
    start = at + 1;
  }
  const size_t end = text.find(separator, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace helpers
