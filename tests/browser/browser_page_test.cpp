// The panel's page in a real browser: the generated page, with its tokens
// filled as the panel fills them, opened in headless Chromium; a click on each
// service must send the panel's listener (a stub on 127.0.0.1 here) exactly the
// command whose block matches the decoded path and command. The fixed pages
// must render with their style and without errors. Screenshots go to
// <build>/browser-shots for a look.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../page/page_install.h"
#include "../page/page_test_support.h"
#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/page/rixmgr_HTMLParser.h"
#include "rix/codec/utf_converter.h"
#include "rix/platform/text.h"
#include "rix/platform/process.h"
#include "rix_test_paths.h"

namespace rix {
namespace {

using pagetest::PageInstall;
using pagetest::ReadBytes;
using pagetest::ServiceEntry;
using pagetest::TempRoot;
using pagetest::TraceCapture;
using pagetest::WriteBytes;
namespace fs = std::filesystem;

// A stand-in for the panel's command listener: records the target of every
// request and answers with the listener's success reply.
class StubListener {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
  // thread starts last, when the socket is listening and port_ is set.
  StubListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("stub listener could not start");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The acceptor is joined before the connection threads, because until it ends it may still add
  // to connections_. The listening socket is closed last, since the acceptor polls it. Joining the
  // acceptor can take one poll interval, and a connection still waiting for data holds the
  // destructor until its receive times out.
  ~StubListener() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  StubListener(const StubListener&) = delete;
  StubListener& operator=(const StubListener&) = delete;

  int port() const { return port_; }
  // First lines of the requests received, in order of arrival.
  std::vector<std::string> RequestLines() const {
    // Returns a copy made under the lock, so the caller can walk it while connections are still
    // being served.
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit is what lets the loop notice stop_; a poll without a limit would leave
      // the destructor waiting for one more connection.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A thread per connection keeps one that the browser opens but leaves idle from holding up
      // the others.
      if (c >= 0) connections_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    // A client that sends nothing for ten seconds makes recv fail, which ends the loop below and
    // lets the thread be joined.
    timeval wait{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string request;
    char buffer[4096];
    // The headers may arrive in several pieces. Searching the collected text, not the latest
    // piece, also finds an end marker split between two receives.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // A connection closed without a byte is not recorded, so the number of lines stays the number
    // of requests.
    if (!request.empty()) {
      {
        // The line is stored before the reply goes out. Once the browser has seen the answer, the
        // request is therefore visible to RequestLines.
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nServer: Sentrel Client\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
          "Cache-Control: public, no-cache\r\nContent-Type: text/html\r\nAccept-Ranges: "
          "bytes\r\nContent-Length: 2\r\n\r\nOK";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destroying thread sets it while the acceptor reads it.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, then joined
  mutable std::mutex mutex_;
  // Shared between the connection threads and the test, so it is touched under mutex_.
  std::vector<std::string> lines_;
};

// Goes from wide text to UTF-8 and from there to URL encoding. Both codec results are released
// with free, and the return value is a copy made before that happens.
std::string CodecEncoding(const std::wstring& text) {
  std::unique_ptr<char, decltype(&std::free)> utf8(UTFConverter::encodeUTF(text.c_str()),
                                                   std::free);
  std::unique_ptr<char, decltype(&std::free)> url(UTFConverter::encodeURL(utf8.get()), std::free);
  return url.get();
}

// The value of `key` in a command target, decoded as the listener decodes it.
std::wstring DecodedParam(const std::string& target, const std::string& key) {
  // Without a question mark find gives npos, and npos + 1 wraps to 0, so the whole text is
  // searched as parameters.
  const std::string params = target.substr(target.find('?') + 1);
  size_t start = 0;
  // For "A=1&B=2" the pairs end at 3 and 7. After the last one start becomes 8, past the size of
  // 7, and the loop stops.
  while (start <= params.size()) {
    const size_t end = std::min(params.find('&', start), params.size());
    const std::string pair = params.substr(start, end - start);
    // Matches the whole key from the start of the pair, so looking for "Cmd" does not hit "Cmd2=".
    // The pairs are separated before decoding, so an encoded ampersand inside a value does not
    // split it.
    if (pair.rfind(key + "=", 0) == 0) {
      std::unique_ptr<char, decltype(&std::free)> bytes(
          UTFConverter::decodeURL(pair.substr(key.size() + 1).c_str()), std::free);
      std::unique_ptr<wchar_t, decltype(&std::free)> wide(UTFConverter::decodeUTF(bytes.get()),
                                                          std::free);
      return wide.get();
    }
    start = end + 1;
  }
  // An absent key gives the same result as an empty value.
  return L"";
}

fs::path ShotsFolder(const TempRoot& /*root*/, const std::string& name) {
  return fs::path(rix_test::BuildDir()) / "browser-shots" / name;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Runs the browser driver over `pages` (JSON objects, see drive_page.mjs); its
// log is printed when a check fails.
void DrivePages(const TempRoot& root, const std::vector<std::string>& pages,
                const fs::path& shots) {
  const fs::path driver = pagetest::SourceDir() / "tests" / "browser" / "drive_page.mjs";
  // A failed ASSERT returns from this helper alone; the calling test goes on and then fails on its
  // own checks.
  ASSERT_TRUE(
      fs::exists(pagetest::SourceDir() / "tests" / "browser" / "node_modules" / "playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh";
  std::string jobs = "{\"pages\": [";
  for (size_t i = 0; i < pages.size(); ++i) jobs += (i ? ", " : "") + pages[i];
  WriteBytes(root.path() / "jobs.json", jobs + "]}");
  // Clears earlier results first, so that a driver.log printed on failure belongs to this run.
  fs::remove_all(shots);

  uint32_t error = 0;
  auto node = platform::Process::Spawn(
      std::vector<std::string>{"node", driver.string(), (root.path() / "jobs.json").string(),
                               shots.string()},
      {}, &error);
  ASSERT_TRUE(node) << "node could not start: " << error;
  // A driver that hangs is terminated so that the test fails instead of blocking the run. FAIL
  // also returns here, before the exit code is looked at.
  if (node->Wait(300000) != platform::kWaitObject0) {
    node->Terminate(99);
    FAIL() << "the browser driver did not finish";
  }
  EXPECT_EQ(node->ExitCode(), 0u) << ReadBytes(shots / "driver.log");
}

// The panel's copy of the generated page: its listener's port and address and
// the spacer image filled in, saved under a name of the panel's kind.
fs::path FillAsPanel(const PageInstall& install, int port, const fs::path& copy) {
  CRixMgrHTMLParser parser;
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EXPECT_TRUE(parser.LoadFile(FromUtf8(install.generated().string())));
  parser.ReplaceToken(kTokenPortNum, std::to_wstring(port));
  parser.ReplaceToken(kToken1SpFilePath, FromUtf8(install.page("1space.gif").string()));
  parser.ReplaceToken(kTokenLocalIp, L"127.0.0.1");
  EXPECT_TRUE(parser.SaveFile(FromUtf8(copy.string())));
  return copy;
}

class BrowserPageTest : public ::testing::Test {
 protected:
  TempRoot root;
  TraceCapture trace;
};

TEST_F(BrowserPageTest, ClickOnAServiceSendsItsAuthenticatedCommand) {
  // The space in the folder name carries over into the page and logo paths, so these have to cope
  // with it as well.
  PageInstall install(root.path() / "Sentrel Client");
  const fs::path logos = install.app() / "RIXLOGO";
  fs::create_directories(logos / "svc.backup");
  fs::copy_file(pagetest::SourceDir() / "tests" / "browser" / "logo.gif",
                logos / "svc.backup" / "logo.gif");
  fs::create_directories(logos / "svc.odd");
  WriteBytes(logos / "svc.odd" / "logo.gif", "");  // a library without a logo leaves it empty

  // The first service is the plain case, the second has neither command nor logo, and the third
  // carries characters with a meaning of their own in HTML, in URLs or in quoted text. An
  // ampersand left unencoded in its path would split the request into extra parameters. The shield
  // and the smiley lie outside the 16-bit range and need four bytes each in UTF-8.
  const std::vector<ServiceEntry> services = {
      {L"svc.backup", L"Secure Backup", L"Keeps encrypted copies of your documents and photos.",
       L"/opt/halvik/backup/bin/backup-ui", L"--show main",
       FromUtf8((logos / "svc.backup" / "logo.gif").string())},
      {L"svc.vpn", L"Private Network", L"Protects your connection on public Wi-Fi.",
       L"/opt/halvik/vpn/vpn-ui", L"", L""},
      {L"svc.odd", L"Caf\u00E9 Guard \U0001F6E1 & \"Friends\"",
       L"Checks <downloads> for threats \u2014 \u4E2D\u6587 \U0001F600",
       L"/opt/my apps/caf\u00E9 & co/a=b+c 100%/\U0001F6E1 ui",
       L"--mode=\"fast scan\" & <x> \U0001F600",
       FromUtf8((logos / "svc.odd" / "logo.gif").string())},
  };
  install.WriteCatalogue(services);
  {
    CRixMgrSvcInfo catalogue;
    ASSERT_TRUE(catalogue.GenerateHTML()) << ToUtf8(trace.All());
  }

  // The listener has to exist before the page is filled in, because the page carries its port.
  StubListener listener;
  const fs::path copy = FillAsPanel(install, listener.port(), root.path() / "HTMLTemp - 42.HTML");
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(listener.port()) + "/RIXCNT";
  // The logo flags follow the order of the services: a real picture, no path at all, and a path to
  // an empty file. The script's own address is passed as well, in the form that the page is
  // expected to call.
  DrivePages(root,
             {R"({"name": "services", "services": 3, "logos": [true, false, false], "click": true,)"
              R"( "file": )" +
              JsonString(copy.string()) + R"(, "listener": )" + JsonString(endpoint) + "}"},
             ShotsFolder(root, "click"));

  // DrivePages has waited for the driver by now, so the list is final. The size is asserted first
  // because the loop indexes it by service.
  const auto lines = listener.RequestLines();
  ASSERT_EQ(lines.size(), services.size());
  for (size_t i = 0; i < services.size(); ++i) {
    const ServiceEntry& s = services[i];
    SCOPED_TRACE(ToUtf8(s.id));
    std::wstring block;
    // The block covers path and command joined without a separator, as in
    // "/opt/halvik/backup/bin/backup-ui--show main".
    ASSERT_EQ(GenAuthenticationBlock(block, s.uiPath + s.uiCmd), 1);
    const std::string target = "/RIXCNT?SvcUIPath=" + CodecEncoding(s.uiPath) +
                               "&Cmd=" + CodecEncoding(s.uiCmd) + "&AUTH=" + ToUtf8(block);
    EXPECT_EQ(lines[i], "GET " + target + " HTTP/1.1");
    // The listener reads one receive of 1024 bytes: the request line must fit.
    EXPECT_LT(lines[i].size() + 2, 1024u);

    // The target equals what was received, as checked above. Decoding it takes the listener's
    // side: the original texts must come back, and the block must pass for the decoded path and
    // command.
    const std::wstring path = DecodedParam(target, "SvcUIPath");
    const std::wstring cmd = DecodedParam(target, "Cmd");
    EXPECT_EQ(path, s.uiPath);
    EXPECT_EQ(cmd, s.uiCmd);
    EXPECT_TRUE(
        CheckAuthenticationBlockA(ToUtf8(path + cmd), ToUtf8(DecodedParam(target, "AUTH"))));
  }
}

struct FixedPageCase {
  const char* name;
  const char* file;  // a page of the installation, or nullptr for an empty catalogue's page
  const char* heading;
};

TEST_F(BrowserPageTest, FixedAndEmptyPagesRenderWithoutErrors) {
  // The first two pages are opened as installed, with no tokens filled. The third goes through the
  // generator with an empty catalogue and must show the same heading as the first.
  const FixedPageCase cases[] = {
      {"nosvc", "RIX_HTML_NOSVC_Template.html", "No plug-in services are installed"},
      {"reqnotmeet", "RIX_HTML_REQNOTMEET_Template.html", "The service list cannot be shown"},
      {"empty-catalogue", nullptr, "No plug-in services are installed"},
  };
  std::vector<std::string> pages;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This object is gone before the browser starts, since the pages are opened after the loop.
    // The files themselves have to stay under root until then.
    PageInstall install(root.path() / c.name);
    fs::path page;
    if (c.file) {
      page = install.page(c.file);
    } else {
      install.WriteCatalogue({});
      CRixMgrSvcInfo catalogue;
      ASSERT_TRUE(catalogue.GenerateHTML()) << ToUtf8(trace.All());
      // Port 5000 just fills the token. No listener runs in this test and the job asks for no
      // click.
      page = FillAsPanel(install, 5000, root.path() / "HTMLTemp - 7.HTML");
    }
    // The name and heading go into the JSON without escaping, so the table must not use quotes or
    // backslashes in them. The path does pass through JsonString.
    pages.push_back(std::string(R"({"name": ")") + c.name + R"(", "heading": ")" + c.heading +
                    R"(", "file": )" + JsonString(page.string()) +
                    (c.file ? "}" : R"(, "services": 0})"));
  }
  DrivePages(root, pages, ShotsFolder(root, "fixed"));
}

}  // namespace
}  // namespace rix
