// Reading NVR answers (XML) into records (see xml_decode.h).
#include "pack_nvr/xml_decode.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pack_nvr {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's buffer, so it must not outlive that text; input made only
// of blanks gives an empty view.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Parses the text and hands the first root element to `decode`. pugixml does not expand entities beyond the
// built-ins and does not keep a document type declaration, whatever it declares.
std::string decodeOne(std::string_view text, const XmlRootDecoder& decode) {
  // Text with no angle bracket at all, the empty text included, fails with "EOF" here. That is why
  // ParseXML drops its blank pieces before calling this.
  const size_t lt = text.find('<');
  if (lt == std::string_view::npos) {
    return "EOF";
  }
  // From here on offsets count from the first '<', so the offset in a syntax error excludes any
  // text skipped before it.
  text.remove_prefix(lt);
  pugi::xml_document doc;
  const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  // The first element at the top level, so a declaration or comment ahead of it is passed over.
  // The tree belongs to `doc` and dies on return: `decode` must copy what it keeps.
  const pugi::xml_node root = doc.document_element();
  if (!r) {
    // Anything after a complete first root element (a second document, trailing bytes) is not our business.
    if (root && r.status == pugi::status_bad_start_element) {
      return decode(root);
    }
    return fmt::format("XML syntax error at offset {}: {}", r.offset, r.description());
  }
  if (!root) {
    return "EOF";
  }
  return decode(root);
}

}  // namespace

std::string ParseXML(std::string_view text, const XmlRootDecoder& decode) {
  // The mark itself is cut away, so a later piece starts with the rest of its declaration, such as
  // ` version="1.0"?>`; decodeOne then skips ahead to the next '<'.
  static constexpr std::string_view kCut = "\n<?xml";
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = text.find(kCut); at != std::string_view::npos; at = text.find(kCut, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + kCut.size();
  }
  pieces.push_back(text.substr(start));
  for (std::string_view piece : pieces) {
    piece = trimView(piece);
    // A line feed before the very first declaration leaves an empty first piece, which would
    // otherwise fail as "EOF".
    if (piece.empty()) {
      continue;
    }
    // Stops at the first bad piece; what earlier pieces wrote into the record stays there.
    if (std::string err = decodeOne(piece, decode); !err.empty()) {
      return err;
    }
  }
  return "";
}

std::string DecodeXMLDocument(std::string_view text, const XmlRootDecoder& decode) { return decodeOne(text, decode); }

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  // Searches from the right, so `a:b:c` gives `c`; a name without a colon is returned whole.
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  return name;
}

std::string ElementText(const pugi::xml_node& node) {
  std::string out;
  // A CDATA section splits the text into several nodes, hence the joining; text inside nested
  // elements is left out.
  for (const pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

std::string ExpectRoot(const pugi::xml_node& root, std::string_view name) {
  if (LocalName(root) == name) {
    return "";
  }
  return fmt::format("expected element type <{}> but have <{}>", name, LocalName(root));
}

std::string ParseXmlInt(const std::string& text, int64_t& out) {
  // Tested before trimming: "" reads as 0, while a string of blanks gets past this and fails below
  // as a syntax error.
  if (text.empty()) {
    out = 0;
    return "";
  }
  const std::string_view t = trimView(text);
  const auto syntax = [&] { return fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", t); };
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    i = 1;
  }
  if (i == t.size()) {
    return syntax();
  }
  // strtoll would stop quietly at a stray character and read "12a" as 12, so every character after
  // the sign is checked first.
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') {
      return syntax();
    }
  }
  const std::string digits(t);
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // reject a good number. On any error `out` keeps its former value.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE) {
    return fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", t);
  }
  out = v;
  return "";
}

std::string ParseXmlBool(const std::string& text, bool& out) {
  if (text.empty()) {
    out = false;
    return "";
  }
  const std::string_view t = trimView(text);
  // Spellings are matched exactly: "tRUE" or "yes" matches neither list and ends in the error,
  // with `out` untouched.
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == yes) {
      out = true;
      return "";
    }
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == no) {
      out = false;
      return "";
    }
  }
  return fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", t);
}

void ForEachChild(const pugi::xml_node& node, std::string_view name, const std::function<void(pugi::xml_node)>& f) {
  for (const pugi::xml_node child : node.children()) {
    // Looks at direct children only; a deeper element of the same name is not reported.
    if (child.type() == pugi::node_element && LocalName(child) == name) {
      f(child);
    }
  }
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input character is handled once, so the ampersands written here are not escaped again;
  // text that already holds entities does get escaped a second time.
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace pack_nvr
