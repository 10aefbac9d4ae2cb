// The steps a driver's state query takes between its request and the status record, written once for every family:
// the request's result is decoded into the query's record (Decoded, DecodedXml), and the record is copied into the
// recorder's part of the status record (Recorded, SetNVRData). A query then reads: request, decode into its record,
// copy. Each family keeps its own request (and the log line of a failed request) and its own report of an answer
// that does not decode.
//
// Threads: any (the poll thread and task-command threads); the copy holds the status-model lock for its own length.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "models/global_var.h"
#include "pack_nvr/driver.h"
#include "pack_nvr/xml_decode.h"

namespace pack_nvr {

// The request's result `r` decoded into `rec`: a failed request is handed back as it is; an answer that
// `decode(body, rec)` refuses is reported once with `report(error)` and handed back as that error with an empty
// body (`rec` may keep what was read before the fault); otherwise `r` itself.
template <typename Rec, typename Decode, typename Report>
[[nodiscard]] Result Decoded(Result r, Decode&& decode, Rec& rec, Report&& report) {
  if (!r.ok()) {
    return r;
  }
  if (std::string err = decode(std::string_view(r.body), rec); !err.empty()) {
    report(err);
    return Result{"", std::move(err)};
  }
  return r;
}

// A record decoder of an XML family (its records.h): the root element into the record, "" or the error.
template <typename Rec>
using XmlRecordDecoder = std::string (*)(const pugi::xml_node& root, Rec& out);

// Which documents of an XML answer reach the record decoder: the first only (DecodeXMLDocument), or every "<?xml"
// piece in turn, a later one overwriting what an earlier one set (ParseXML).
enum class XmlDocuments { First, Every };

// Prints the XML families' report of an answer that does not decode: "Error parsing XML: <error>".
void PrintXmlParseError(const std::string& err);

// Decoded for the XML families: the answer's documents through `decode`, a fault printed by PrintXmlParseError.
template <typename Rec>
[[nodiscard]] Result DecodedXml(Result r, XmlRecordDecoder<Rec> decode, Rec& rec,
                                XmlDocuments documents = XmlDocuments::First) {
  const auto decodeAnswer = [&](std::string_view body, Rec& out) {
    const auto root = [&](const pugi::xml_node& n) { return decode(n, out); };
    return documents == XmlDocuments::First ? DecodeXMLDocument(body, root) : ParseXML(body, root);
  };
  return Decoded(std::move(r), decodeAnswer, rec, PrintXmlParseError);
}

// Runs copy(models::NVRData&) on the recorder's part of the status record, under the status-model lock. `copy` only
// assigns fields: it calls no other package.
template <typename Copy>
void SetNVRData(Copy&& copy) {
  models::State().With([&](models::Shared& s) { std::forward<Copy>(copy)(s.My_RespAllData.Data.NVRData); });
}

// The last step of a query: when `r` holds an answer, its record is copied into the status record (SetNVRData);
// `r` is handed back either way.
template <typename Copy>
Result Recorded(Result r, Copy&& copy) {
  if (r.ok()) {
    SetNVRData(std::forward<Copy>(copy));
  }
  return r;
}

}  // namespace pack_nvr
