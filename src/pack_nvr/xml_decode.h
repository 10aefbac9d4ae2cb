// Reading NVR answers (XML) into records: the document splitting of ParseXML and the field rules every decoder
// follows. Element and attribute names are matched exactly on their local part (namespace prefixes are ignored),
// a record with a root name accepts only that root, integers and booleans must parse, and an empty element reads
// as 0 or false. Entities other than the XML built-ins and character references are never expanded (document
// type declarations are skipped), so an answer cannot blow up in memory while it is decoded.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace pack_nvr {

// Decodes one document's root element into a record; returns "" or the error text.
using XmlRootDecoder = std::function<std::string(const pugi::xml_node& root)>;

// Splits the text at every line feed directly followed by "<?xml", and decodes every non-empty piece, in order,
// with `decode` (so later pieces overwrite what they carry). Text before the first element of a piece is ignored.
// Returns the first failure, or "" (an empty text decodes nothing and succeeds).
std::string ParseXML(std::string_view text, const XmlRootDecoder& decode);

// Decodes the text as one document: its first root element goes to `decode`, anything after it is ignored.
std::string DecodeXMLDocument(std::string_view text, const XmlRootDecoder& decode);

// The element name without a namespace prefix.
std::string_view LocalName(const pugi::xml_node& node);
// The character data directly inside the element (text and CDATA children, concatenated).
std::string ElementText(const pugi::xml_node& node);
// "" when the root's local name is `name`, else the mismatch error.
std::string ExpectRoot(const pugi::xml_node& root, std::string_view name);

// The text with the five XML special characters written as entities, for operator text inserted into a body.
std::string XmlEscape(std::string_view s);

// A decimal integer as the decoders read it: empty text is 0; otherwise optional blanks around an optional sign
// and digits that fit 64 bits. Returns "" or the error text.
std::string ParseXmlInt(const std::string& text, int64_t& out);
// A boolean: empty is false; 1 t T TRUE true True 0 f F FALSE false False. Returns "" or the error text.
std::string ParseXmlBool(const std::string& text, bool& out);

// Calls f(child) for every child element (in document order) whose local name is `name`.
void ForEachChild(const pugi::xml_node& node, std::string_view name, const std::function<void(pugi::xml_node)>& f);

}  // namespace pack_nvr
