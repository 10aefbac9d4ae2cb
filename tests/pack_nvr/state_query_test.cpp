// The steps every driver's state query shares: a failed request or an answer that does not decode never reaches
// the status record, a decode fault is reported once and becomes the query's error, and an XML answer reaches its
// record decoder as its first document or as every document in turn.
#include "pack_nvr/state_query.h"

#include <gtest/gtest.h>

#include "helpers/peer_text.h"
#include "models/global_var.h"

namespace {

using pack_nvr::Result;

// A record of one text and one number, read from <rec><v>..</v><n>..</n></rec>.
struct Rec {
  std::string v;
  int64_t n = 0;
};

std::string decodeRec(const pugi::xml_node& root, Rec& out) {
  if (std::string err = pack_nvr::ExpectRoot(root, "rec"); !err.empty()) {
    return err;
  }
  for (const pugi::xml_node child : root.children()) {
    if (pack_nvr::LocalName(child) == "v") {
      out.v = pack_nvr::ElementText(child);
    } else if (pack_nvr::LocalName(child) == "n") {
      if (std::string err = pack_nvr::ParseXmlInt(pack_nvr::ElementText(child), out.n); !err.empty()) {
        return err;
      }
    }
  }
  return "";
}

std::string statusModel() {
  return models::State().With([](models::Shared& s) { return s.My_RespAllData.Data.NVRData.DeviceInfo.Model; });
}

TEST(StateQuery, OnlyADecodedAnswerReachesTheStatusRecord) {
  struct Case {
    const char* name;
    Result request;
    std::string decodeError;  // what the decoder says ("" decodes)
    Result want;
    int decodes;  // times the decoder runs
    int reports;  // times the fault is reported
    std::string model;
  };
  const Case cases[] = {
      {"request failed", Result{"partial", "connection refused"}, "", Result{"partial", "connection refused"}, 0, 0,
       "before"},
      {"answer refused", Result{"<junk", ""}, "unexpected end", Result{"", "unexpected end"}, 1, 1, "before"},
      {"answer decoded", Result{"<answer/>", ""}, "", Result{"<answer/>", ""}, 1, 0, "decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::State().Reset();
    models::State().With([](models::Shared& s) { s.My_RespAllData.Data.NVRData.DeviceInfo.Model = "before"; });
    int decodes = 0;
    std::vector<std::string> reports;
    Rec rec;
    Result r = pack_nvr::Decoded(
        c.request,
        [&](std::string_view body, Rec& out) {
          ++decodes;
          out.v = std::string(body);  // what was read before a fault may stay
          return c.decodeError;
        },
        rec, [&](const std::string& err) { reports.push_back(err); });
    r = pack_nvr::Recorded(std::move(r), [&](models::NVRData& nvr) { nvr.DeviceInfo.Model = "decoded"; });

    EXPECT_EQ(r.body, c.want.body);
    EXPECT_EQ(r.error, c.want.error);
    EXPECT_EQ(decodes, c.decodes);
    ASSERT_EQ(static_cast<int>(reports.size()), c.reports);
    if (c.reports > 0) {
      EXPECT_EQ(reports.front(), c.decodeError);
    }
    EXPECT_EQ(statusModel(), c.model);
  }
}

TEST(StateQuery, XmlAnswersReachTheDecoderAsFirstOrEveryDocument) {
  const std::string twoDocuments =
      "<?xml version=\"1.0\"?>\n<rec><v>one</v><n>1</n></rec>\n<?xml version=\"1.0\"?>\n<rec><v>two</v></rec>";
  struct Case {
    const char* name;
    pack_nvr::XmlDocuments documents;
    std::string v;
    int64_t n;
  };
  const Case cases[] = {
      {"first", pack_nvr::XmlDocuments::First, "one", 1},
      // A later document overwrites only what it carries.
      {"every", pack_nvr::XmlDocuments::Every, "two", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec rec;
    testing::internal::CaptureStdout();
    const Result r = pack_nvr::DecodedXml(Result{twoDocuments, ""}, &decodeRec, rec, c.documents);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, twoDocuments);
    EXPECT_EQ(rec.v, c.v);
    EXPECT_EQ(rec.n, c.n);
  }
}

TEST(StateQuery, XmlFaultIsPrintedOnceAndBecomesTheError) {
  const std::string bodies[] = {
      "<rec><n>\x1b[2Jmany</n></rec>",  // a value that does not parse, with a terminal escape in it
      "<other/>",                       // the wrong root
      "<rec><v>cut",                    // not well formed
  };
  for (const auto documents : {pack_nvr::XmlDocuments::First, pack_nvr::XmlDocuments::Every}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body);
      Rec rec;
      testing::internal::CaptureStdout();
      const Result r = pack_nvr::DecodedXml(Result{body, ""}, &decodeRec, rec, documents);
      const std::string printed = testing::internal::GetCapturedStdout();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(printed, "Error parsing XML: " + helpers::PeerText(r.error) + "\n");
      EXPECT_EQ(printed.find('\x1b'), std::string::npos);
    }
  }
}

}  // namespace
