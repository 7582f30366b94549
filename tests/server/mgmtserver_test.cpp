// rixmgmtd's download folder: whole files, Range requests (resumed downloads),
// and paths that would leave the folder.
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server_test_support.h"

namespace rix {
namespace {

// libcurl may call this several times for one response, so it appends. It must return the number
// of bytes it was given; any other count makes libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// GET with an optional Range header; the status and the body.
long Get(const std::string& url, const char* range, std::string& body) {
  // The tests reuse one string, so the body of the previous request must not remain.
  body.clear();
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // Keeps libcurl from resolving "/../" itself. Otherwise the server would never see the path that
  // tries to leave the folder.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  if (range != nullptr) curl_easy_setopt(easy, CURLOPT_RANGE, range);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // Stays 0 when the transfer itself fails, which is no HTTP status.
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return status;
}

class DownloadTest : public servertest::RootedTest {};

TEST_F(DownloadTest, FilesAndRanges) {
  const std::string folder = root_ + "/packages";
  std::filesystem::create_directories(folder + "/svc1");
  std::string content;
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats. Text
  // conversion would damage it, and a range that starts a few bytes off does not match.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(folder + "/svc1/package.bin", std::ios::binary) << content;
  // Lies beside the served folder, exactly where "../outside.txt" leads from it.
  std::ofstream(root_ + "/outside.txt") << "not served";
  servertest::MgmtServer server(root_ + "/mgmt", {"--download-dir", folder});
  ASSERT_GT(server.Port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  std::string body;
  EXPECT_EQ(Get(base + "/sentrel/download/svc1/package.bin", nullptr, body), 200);
  EXPECT_EQ(body, content);
  // An open range runs to the end of the file, here 99000 of the 100000 bytes.
  EXPECT_EQ(Get(base + "/sentrel/download/svc1/package.bin", "1000-", body), 206);
  EXPECT_EQ(body, content.substr(1000));  // a resumed download
  // Both ends of a range are inclusive, so 10-19 is ten bytes.
  EXPECT_EQ(Get(base + "/sentrel/download/svc1/package.bin", "10-19", body), 206);
  EXPECT_EQ(body, content.substr(10, 10));
  // The start lies beyond the end of the file, so no byte can be served.
  EXPECT_EQ(Get(base + "/sentrel/download/svc1/package.bin", "200000-", body), 416);
  EXPECT_EQ(Get(base + "/sentrel/download/missing.bin", nullptr, body), 404);
  // The exact refusal is left open; what matters is that the file's text does not come back.
  EXPECT_NE(Get(base + "/sentrel/download/../outside.txt", nullptr, body), 200);
  EXPECT_EQ(body.find("not served"), std::string::npos);
  EXPECT_TRUE(server.LogHas("> Range: bytes=1000-"));
}

TEST(Rixmgmtd, HelpAndBadCommandLines) {
  // Help ends with 0 and unusable options with 2. The port 70000 is above the limit of 65535, and
  // a TLS certificate is refused when no key comes with it.
  const struct {
    std::vector<std::string> args;
    uint32_t exit;
  } cases[] = {{{"--help"}, 0},
               {{"--service", "x=nonsense"}, 2},
               {{"--port", "70000"}, 2},
               {{"--tls-cert", "c.pem"}, 2},
               {{"--bogus", "1"}, 2}};
  for (const auto& c : cases) {
    // The first element is the program itself; the case's options follow it.
    std::vector<std::string> argv{RIXMGMTD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    uint32_t error = 0;
    auto process = platform::Process::Spawn(argv, {}, &error);
    ASSERT_TRUE(process);
    process->Wait(platform::kInfinite);
    EXPECT_EQ(process->ExitCode(), c.exit) << c.args.front();
  }
}

}  // namespace
}  // namespace rix
