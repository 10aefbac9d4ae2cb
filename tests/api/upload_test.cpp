// The uploads against the backend stand-in: form fields and file parts, the JSON body of the base64 upload,
// guards, success output, files that vanish or shrink mid-upload, large files, and concurrent commands that keep
// their own context from parse to upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/api.h"
#include "api/backend_test.h"
#include "support/fake_clock.h"

namespace {

using apitest::BackendTest;
using support::FakeReply;

// Serves both as the answer of the capture upload and as input of the decoder test. Its cmd stays
// get_snapshot even when a test uploads for get_record, since the upload hands the body back
// without comparing the two.
constexpr const char* kUploadAnswer =
    R"({"success":true,"cmd":"get_snapshot","data":{"path":"snap/CH1.jpg","full_path":"https://cdn/snap/CH1.jpg"}})";

// Has to compute the same value as the fnv1a member of support::FakeFilePart, so the start value
// and the multiplier cannot be changed here alone. The loop variable is unsigned char so that
// bytes from 0x80 up are mixed in as 128 to 255 and not sign-extended; the multiplication wraps
// modulo 2^64.
uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

class UploadTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Differs from the site ids used in the commands (11, 12, 22), so a form that took its id from
    // the configuration instead of the command would be noticed.
    setting::Config().Set("monstats.site-id", 7.0);
    setting::Config().Set("monstats.nvr.tipe", std::string("hikvision"));
    backend_.On("POST", "/api/v1/uploads/file", FakeReply::Json(kUploadAnswer));
    backend_.On("POST", "/api/v1/uploads/file/logs", FakeReply::Json(R"({"success":true})"));
    backend_.On("POST", "/api/v1/uploads/file/logs/update", FakeReply::Json(R"({"ok":1})"));
    backend_.On("POST", "/api/v1/uploads", FakeReply::Json(R"({"success":true})"));
  }
};

TEST_F(UploadTest, CaptureFormCarriesTheCommandContext) {
  // The explicit length of 14 (2 + 10 + 2 bytes) keeps the zero byte and the one after it; built
  // from the bare literal, the string would end after 12 bytes.
  support::WriteFile("snap/CH1.jpg", std::string("\xff\xd8jpeg bytes\x00\x01", 14));
  const api::Result r =
      api::UploadFile("snap/CH1.jpg", "get_record#12#2024-01-02 10:00:00#2024-01-02 10:05:00#mp4#alarm#a1b2");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, kUploadAnswer);

  ASSERT_EQ(backend_.RequestCount(), 1u);
  const auto req = backend_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1/uploads/file");
  EXPECT_EQ(req.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << req.Header("Content-Type");
  // The elements between the # signs are command, site id, start, end, file type, mark and batch.
  // The times only change their notation, "2024-01-02 10:00:00" to "2024-01-02T10:00:00Z", with no
  // shift between time zones. The tag repeats the mark, and the file type mp4 has no field. Whole
  // maps are compared, so an additional field fails the test too.
  const std::map<std::string, std::string> want = {
      {"id_site", "12"},
      {"start_time", "2024-01-02T10:00:00Z"},
      {"end_time", "2024-01-02T10:05:00Z"},
      {"action", "get_record"},
      {"file_date", "2024-01-02"},
      {"mark", "alarm"},
      {"tag", "alarm"},
      {"batch", "a1b2"},
  };
  EXPECT_EQ(req.fields, want);
  ASSERT_EQ(req.files.size(), 1u);
  EXPECT_EQ(req.files[0].name, "file");
  // Only the last path component is sent, not the directory snap.
  EXPECT_EQ(req.files[0].filename, "CH1.jpg");
  EXPECT_EQ(req.files[0].contentType, "application/octet-stream");
  EXPECT_EQ(req.files[0].content, std::string("\xff\xd8jpeg bytes\x00\x01", 14));
  // Text fields first, the file part last.
  EXPECT_EQ(req.partOrder.back(), "file");

  const std::string log = Log();
  // The fields are logged sorted by name, which is why action, batch and end_time come first
  // whatever order the form was built in.
  EXPECT_NE(log.find("formFields:  map[action:get_record batch:a1b2 end_time:2024-01-02T10:05:00Z"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Upload File:  snap/CH1.jpg"), std::string::npos) << log;
}

TEST_F(UploadTest, BatchIsRandomWhenTheCommandHasNoneAndTagFollowsMark) {
  support::WriteFile("CH2.jpg", "x");
  std::set<std::string> batches;
  for (int i = 0; i < 3; ++i) {
    // The command stops after the site id, so mark and batch both have to be filled in: the mark
    // with the fixed word "request", the batch with a random text.
    ASSERT_TRUE(api::UploadFile("CH2.jpg", "get_snapshot#12").ok());
  }
  for (const auto& req : backend_.Requests()) {
    const std::string batch = req.fields.at("batch");
    EXPECT_EQ(batch.size(), 10u);
    EXPECT_EQ(batch.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    batches.insert(batch);
    EXPECT_EQ(req.fields.at("mark"), "request");
    EXPECT_EQ(req.fields.at("tag"), "request");
    EXPECT_EQ(req.fields.at("action"), "get_snapshot");
  }
  // With 62 possible characters in 10 places a chance repeat is practically excluded, so fewer
  // than three values means that a batch was reused between uploads.
  EXPECT_EQ(batches.size(), 3u);
}

TEST_F(UploadTest, LogFormsCarryMachineIdPrefixAndDate) {
  // Today is fixed to 2024-05-07, one day after the date in the log file's name and the date given
  // in the first case. The empty date therefore cannot pass by being read from the file name. The
  // object has to live as long as the uploads, so it stays in the scope of the test.
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 7, 12, 0, 0));
  support::WriteFile("logs/2024-05-06.log", "line one\n");
  support::WriteFile("available_nvr_distribution_days.json", "[\"2024-05-01\"]");
  // Differs from the arg-mid passed to the two log uploads, so the mid field tells which source
  // was used.
  setting::Config().Set("local.mac-id", std::string("cfg-mid"));
  struct Case {
    const char* name;
    std::function<api::Result()> call;
    const char* path;
    const char* mid;
    const char* date;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"given date", [] { return api::UploadFileLog("arg-mid", "logs/2024-05-06.log", "2024-05-06"); },
       "/api/v1/uploads/file/logs", "arg-mid", "2024-05-06", "2024_05_06"},
      {"empty date is today", [] { return api::UploadFileLogCurrent("arg-mid", "logs/2024-05-06.log", ""); },
       "/api/v1/uploads/file/logs", "arg-mid", "2024-05-07", "2024_05_07"},
      {"date distribution uses the configured machine id and today",
       [] { return api::UploadFileDateDistribution("available_nvr_distribution_days.json"); },
       "/api/v1/uploads/file/logs/update", "cfg-mid", "2024-05-07", "2024_05_07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.ClearRequests();
    testing::internal::CaptureStdout();
    const api::Result r = c.call();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(backend_.RequestCount(), 1u);
    const auto req = backend_.Requests()[0];
    EXPECT_EQ(req.path, c.path);
    // The prefix is the date with underscores, 2024-05-06 becoming 2024_05_06. These forms have no
    // id_site, action or batch, and the comparison of whole maps would reveal one.
    const std::map<std::string, std::string> want = {{"mid", c.mid}, {"prefix", c.prefix}, {"date", c.date}};
    EXPECT_EQ(req.fields, want);
    ASSERT_EQ(req.files.size(), 1u);
    EXPECT_EQ(req.files[0].filename,
              std::string(c.path).ends_with("update") ? "available_nvr_distribution_days.json" : "2024-05-06.log");
    // The two log uploads share this path and print date, file name and answer; the date
    // distribution, whose path ends in "update", prints nothing.
    if (std::string(c.path).ends_with("logs")) {
      EXPECT_EQ(out, std::string("======= DATE ======") + c.date +
                         "\n======= FILENAME ======logs/2024-05-06.log\n{\"success\":true}\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Upload File Log:  logs/2024-05-06.log"), std::string::npos);
  EXPECT_NE(log.find("======= FILENAME ======logs/2024-05-06.log"), std::string::npos);
  EXPECT_NE(log.find("Upload File Log:  available_nvr_distribution_days.json"), std::string::npos);
}

// The backend's answers and the command's fields reach the log and standard output cut and escaped: a huge answer
// with line breaks is one bounded line with its size, and a field cannot start a line of its own.
TEST_F(UploadTest, PeerTextsInTheOutputAreBoundedAndEscaped) {
  support::WriteFile("logs/2024-05-06.log", "line one\n");
  support::WriteFile("CH1.jpg", "jpeg");
  std::string answer = R"({"success":true,"note":")";
  // Repeats the line until the answer reaches 1 MiB. The raw line breaks inside a JSON text make
  // the answer invalid JSON, yet the upload succeeds because the body is not decoded on the way.
  while (answer.size() < (1u << 20)) {
    answer += "x\n2024/05/06 10:00:00.000000 upload.cpp:1: forged";
  }
  answer += "\"}";
  backend_.On("POST", "/api/v1/uploads/file/logs", FakeReply::Json(answer));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(api::UploadFileLog("arg-mid", "logs/2024-05-06.log", "2024-05-06").ok());
  const std::string out = testing::internal::GetCapturedStdout();
  // The limit applies to everything printed, including the date and file name lines, not just to
  // the answer.
  EXPECT_LT(out.size(), 1024u);
  EXPECT_EQ(out.find("\n2024/05/06"), std::string::npos) << out;
  // The size shown is that of the full answer, not of the part that was kept.
  EXPECT_NE(out.find("(" + std::to_string(answer.size()) + " bytes)"), std::string::npos) << out;

  // Here the line break comes in with the third element of the command and has to be escaped
  // before the form fields are logged.
  ASSERT_TRUE(api::UploadFile("CH1.jpg", "get_snapshot#12#x\n2024/05/06 10:00:00.000000 upload.cpp:1: forged").ok());
  const std::string log = Log();
  EXPECT_NE(log.find("formFields:  map["), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2024/05/06 10:00:00.000000 upload.cpp:1"), std::string::npos) << log;
}

TEST_F(UploadTest, GuardsReturnNoInternetWithoutARequest) {
  support::WriteFile("f.bin", "x");
  // Clears the 7 from SetUp, so that neither the command nor the configuration supplies a site id.
  setting::Config().Set("monstats.site-id", std::string(""));
  // A command with an empty site id element and no configured site id.
  EXPECT_EQ(api::UploadFile("f.bin", "get_snapshot#").error, "no internet");
  EXPECT_EQ(api::UploadBase64("Zm9v", "get_snapshot#").error, "no internet");
  EXPECT_EQ(api::UploadFileLog("", "f.bin", "").error, "no internet");
  // The commands from here on carry a site id and the log uploads a machine id, so the missing
  // link is the only reason left to refuse them.
  apitest::SetLink(false);
  EXPECT_EQ(api::UploadFile("f.bin", "get_snapshot#12").error, "no internet");
  EXPECT_EQ(api::UploadFileLogCurrent("mid", "f.bin", "").error, "no internet");
  EXPECT_EQ(api::UploadFileDateDistribution("f.bin").error, "no internet");
  EXPECT_EQ(api::UploadBase64("Zm9v", "get_snapshot#12").error, "no internet");
  EXPECT_EQ(backend_.RequestCount(), 0u);
  EXPECT_EQ(Log(), "");
}

TEST_F(UploadTest, FilesThatCannotBeReadFailBeforeAnyRequest) {
  std::filesystem::create_directory("adir");
  const api::Result missing = api::UploadFile("nope/CH1.jpg", "get_snapshot#12");
  EXPECT_EQ(missing.error, "open nope/CH1.jpg: No such file or directory");
  EXPECT_NE(Log().find("Error opening file: open nope/CH1.jpg"), std::string::npos);
  // A directory can be opened for reading and fails only at the first read, hence the message
  // about copying where the missing file gave one about opening.
  const api::Result dir = api::UploadFileLog("mid", "adir", "");
  EXPECT_FALSE(dir.ok());
  EXPECT_NE(Log().find("Error copying file: read adir: is a directory"), std::string::npos);
  EXPECT_EQ(backend_.RequestCount(), 0u);
}

TEST_F(UploadTest, Base64BodyIsAJsonObjectWithANumericSiteId) {
  const api::Result r = api::UploadBase64("Zm9v", "get_snapshot#12");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(backend_.RequestCount(), 1u);
  const auto req = backend_.Requests()[0];
  EXPECT_EQ(req.path, "/api/v1/uploads");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  const auto j = nlohmann::json::parse(req.body);
  // Comparing parsed objects ignores the order of members, so the order is checked on the raw text
  // below. The 12 has to be a number: the text "12" would not compare equal.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id_site":12,"file":"Zm9v","action":"get_snapshot"})"));
  // Position 1 means directly after the opening brace, with no white space and no member before
  // it.
  EXPECT_EQ(req.body.find("\"id_site\""), 1u);  // members in their fixed order
  EXPECT_LT(req.body.find("\"file\""), req.body.find("\"action\""));

  // A site id that is no number cannot splice members into the object.
  backend_.ClearRequests();
  // Pasted into the object as it is, this id would add a fourth member "admin". It has to arrive
  // as one quoted text, leaving three members.
  ASSERT_TRUE(api::UploadBase64("Zm9v", "get_snapshot#1,\"admin\":true").ok());
  const auto spliced = nlohmann::json::parse(backend_.Requests()[0].body);
  EXPECT_EQ(spliced.size(), 3u);
  EXPECT_EQ(spliced["id_site"], "1,\"admin\":true");
}

// Larger than the loopback socket buffers, so most of it is read after the test changed the file.
std::string PatternedContent() {
  std::string content(24 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    // Neighbouring bytes differ, and the steps are not quite even: i = 42 gives 42, but i = 43
    // gives 44. Together with a hash that depends on the order of the bytes, this exposes content
    // that a file of zeros would not.
    content[i] = static_cast<char>((i * 131) >> 7);
  }
  return content;
}

TEST_F(UploadTest, AFileRemovedDuringTheUploadIsStillSentWhole) {
  const std::string content = PatternedContent();
  support::WriteFile("clip.mp4", content);
  // Runs when the head of the request has arrived, at which point the upload already holds the
  // file open. Removing the name then leaves the content readable through the open descriptor, so
  // the upload must not open the path a second time.
  backend_.SetOnRequestHead([](const support::RecordedRequest&) { std::filesystem::remove("clip.mp4"); });
  const api::Result r = api::UploadFile("clip.mp4", "get_snapshot#12");
  ASSERT_TRUE(r.ok()) << r.error;
  // Confirms that the hook really ran; otherwise the test would merely repeat an ordinary upload.
  EXPECT_FALSE(std::filesystem::exists("clip.mp4"));
  const support::FakeFilePart f = backend_.Requests().at(0).files.at(0);
  EXPECT_EQ(f.size, content.size());
  EXPECT_EQ(f.fnv1a, Fnv1a(content));
}

TEST_F(UploadTest, AFileThatShrinksDuringTheUploadFailsTheUpload) {
  support::WriteFile("clip.mp4", PatternedContent());
  // By now the announced length is based on the full 24 MiB, while only 100 bytes remain in the
  // file. The upload has to report an error and not pad the body or call the shorter one complete.
  backend_.SetOnRequestHead([](const support::RecordedRequest&) { std::filesystem::resize_file("clip.mp4", 100); });
  const api::Result r = api::UploadFile("clip.mp4", "get_snapshot#12");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(Log().find("Error copying file:"), std::string::npos) << Log();
  // That line marks a finished upload, as in the capture test, so it must be absent here.
  EXPECT_EQ(Log().find("Upload File:"), std::string::npos);
  // The stand-in saw a body that ended short of what was announced.
  ASSERT_TRUE(backend_.WaitForRequests(1));
  EXPECT_FALSE(backend_.Requests()[0].bodyComplete);
}

TEST_F(UploadTest, LargeFileIsStreamedWithTheRightLengthAndBytes) {
  // 200 MB without writing them: a sparse file reads as zeros.
  const uint64_t size = 200ULL << 20;
  {
    const int fd = ::open("big.bin", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data; the following pwrite fills just the last three bytes,
    // so a body that lost its tail would give another hash.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, "END", 3, static_cast<off_t>(size - 3)), 3);
    ::close(fd);
  }
  // Keeps 16 bytes of the file part in memory instead of 200 MB. Size and hash still cover the
  // whole part.
  backend_.SetKeepFileBytes(16);
  testing::internal::CaptureStdout();
  const api::Result r = api::UploadFileLog("mid", "big.bin", "2024-05-06");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error;
  const support::FakeFilePart f = backend_.Requests().at(0).files.at(0);
  EXPECT_EQ(f.size, size);
  // Computes what Fnv1a would return without building a 200 MB string, so the start value and
  // multiplier have to stay equal to those used there.
  uint64_t h = 1469598103934665603ULL;
  for (uint64_t i = 0; i < size - 3; ++i) {
    h *= 1099511628211ULL;  // a zero byte leaves the xor step unchanged
  }
  for (unsigned char c : std::string("END")) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  EXPECT_EQ(f.fnv1a, h);
  EXPECT_EQ(f.content, std::string(16, '\0'));
}

TEST_F(UploadTest, UploadAnswersThatAreNotJsonAreHandedBackAsTheyAre) {
  backend_.On("POST", "/api/v1/uploads/file", FakeReply::Text("<html><body>502</body></html>", "text/html", 502));
  support::WriteFile("CH1.jpg", "x");
  const api::Result r = api::UploadFile("CH1.jpg", "get_snapshot#12");
  // ok() only says that an answer was received, even with status 502. A caller has to decode the
  // body to learn whether the backend accepted the file.
  ASSERT_TRUE(r.ok());
  api::UploadResult decoded;
  EXPECT_NE(api::DecodeUploadResult(r.body, decoded), "");
}

TEST_F(UploadTest, ACommandParsedInBetweenDoesNotChangeAnotherCommandsUpload) {
  support::WriteFile("a.jpg", "a");
  support::WriteFile("b.mp4", "b");
  // The context is kept as a value and handed to the upload later, instead of the command text
  // being parsed again at that time.
  const api::CommandContext first =
      api::ExtractCommandContext("get_record#11#2024-01-01 01:00:00#2024-01-01 01:05:00#mp4#first#batch1").ctx;
  // A second command is parsed and uploaded between the first command's parse and its upload.
  std::thread([] {
    // A failed ASSERT leaves just this lambda, not the test; the request count below then stops
    // the test.
    ASSERT_TRUE(api::UploadFile("b.mp4", api::ExtractCommandContext("get_record#22").ctx).ok());
  }).join();
  ASSERT_TRUE(api::UploadFile("a.jpg", first).ok());

  ASSERT_EQ(backend_.RequestCount(), 2u);
  // The thread was joined before the first command's upload began, so the order of the requests is
  // fixed: the second command is at index 0.
  const auto second = backend_.Requests()[0];
  const auto firsts = backend_.Requests()[1];
  EXPECT_EQ(firsts.fields.at("id_site"), "11");
  EXPECT_EQ(firsts.fields.at("mark"), "first");
  EXPECT_EQ(firsts.fields.at("batch"), "batch1");
  EXPECT_EQ(second.fields.at("id_site"), "22");
  EXPECT_EQ(second.fields.at("mark"), "request");
  EXPECT_NE(second.fields.at("batch"), "batch1");
  // Values the second command does not set are the ones the first command left.
  EXPECT_EQ(second.fields.at("start_time"), "2024-01-01T01:00:00Z");
}

TEST_F(UploadTest, ConcurrentUploadsOfDifferentCommandsKeepTheirOwnFields) {
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 8; ++i) {
      // The files exist before either thread starts, so the threads share nothing but the code
      // under test and the backend.
      support::WriteFile("c" + std::to_string(t) + "_" + std::to_string(i) + ".jpg", "x");
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 8; ++i) {
        const std::string site = t == 0 ? "11" : "22";
        // For t = 1 and i = 3 this gives "get_record#22#2024-01-02 10:00:00#2024-01-02
        // 10:05:00#mp4#m22#b1x3", so every field checked below differs between the two threads,
        // and the batch differs for each upload.
        const std::string text = "get_record#" + site + "#2024-01-0" + std::to_string(t + 1) + " 10:00:00#2024-01-0" +
                                 std::to_string(t + 1) + " 10:05:00#mp4#m" + site + "#b" + std::to_string(t) + "x" +
                                 std::to_string(i);
        EXPECT_TRUE(api::UploadFile("c" + std::to_string(t) + "_" + std::to_string(i) + ".jpg", text).ok());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  ASSERT_EQ(backend_.RequestCount(), 16u);
  for (const auto& req : backend_.Requests()) {
    // Requests arrive in no fixed order, so the expected fields are worked out from the file name.
    // For c1_3.jpg, t is "1" and i is "3", the text between position 3 and the dot, which leads to
    // site 22, mark m22, batch b1x3 and date 2024-01-02.
    const std::string name = req.files.at(0).filename;  // cT_I.jpg
    const std::string t(1, name[1]);
    const std::string i = name.substr(3, name.find('.') - 3);
    const std::string site = t == "0" ? "11" : "22";
    SCOPED_TRACE(name);
    EXPECT_EQ(req.fields.at("id_site"), site);
    EXPECT_EQ(req.fields.at("mark"), "m" + site);
    EXPECT_EQ(req.fields.at("tag"), "m" + site);
    EXPECT_EQ(req.fields.at("batch"), "b" + t + "x" + i);
    EXPECT_EQ(req.fields.at("file_date"), "2024-01-0" + std::to_string(std::stoi(t) + 1));
  }
}

// Uses plain TEST without the fixture, as the codec works on texts alone and needs neither backend
// nor configuration.
TEST(UploadResultCodec, DecodesAnswersAndEncodesChannelLists) {
  api::UploadResult r;
  ASSERT_EQ(api::DecodeUploadResult(kUploadAnswer, r), "");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Command, "get_snapshot");
  EXPECT_EQ(r.Data.Path, "snap/CH1.jpg");
  EXPECT_EQ(r.Data.FullPath, "https://cdn/snap/CH1.jpg");

  // Members of the wrong type are errors here, unlike in the site lookup, where they read as
  // empty. An empty return value means success, so each of these has to return a message.
  for (const char* bad : {"", "<html>", "[]", R"({"success":"yes"})", R"({"data":"x"})", R"({"cmd":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(api::DecodeUploadResult(bad, r), "");
  }
  // Null is accepted and reads as the default, and the unknown member is skipped. The same r was
  // set to true by the first answer, so Success has to end up false again.
  ASSERT_EQ(api::DecodeUploadResult(R"({"success":null,"data":null,"other":1})", r), "");
  EXPECT_FALSE(r.Success);

  // An empty list is encoded as null and not as [].
  EXPECT_EQ(api::EncodeApiFileResults({}), "null");
  EXPECT_EQ(
      api::EncodeApiFileResults({{"CH1", {true, "get_snapshot", {"p", "f"}}}}),
      R"([{"name":"CH1","api_result":{"success":true,"cmd":"get_snapshot","data":{"path":"p","full_path":"f"}}}])");
}

}  // namespace
