// Percent-decoding of URL parts, form fields and query elements ("%3C" is "<"). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace helpers {

// What a "+" stands for: itself (a URL's user or path), or a blank (a form body or a query element).
enum class Plus { AsIs, Blank };

// `text` with every "%" and two hex digits replaced by that byte. A "%" without two hex digits after it stays as it
// is, and does not eat the text after it; `broken`, when given, tells whether there was one.
std::string PercentDecode(std::string_view text, Plus plus = Plus::AsIs, bool* broken = nullptr);

}  // namespace helpers
