// Downloads over libcurl: small documents into memory, packages into a file
// that a later run resumes, hashed while they arrive.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "engine.h"

namespace rix::updengine {

namespace {

// 1,048,576 bytes; a body of exactly this size is still accepted.
constexpr size_t kMaxTextBytes = 1 << 20;
// Together with the limit of 1 byte per second set in NewCurl, a transfer that stalls for 60
// seconds is ended. It is a long because curl_easy_setopt is variadic and reads a long here.
constexpr long kLowSpeedSeconds = 60;
constexpr auto kProgressPeriod = std::chrono::milliseconds(200);

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Builds the handle both kinds of download share; the callers add their callbacks. Null means
// libcurl could not be set up.
CurlPtr NewCurl(const std::string& url, const Proxy& proxy, const Context& context) {
  // Runs once per process, even with several threads arriving together. A failure is remembered
  // too, so later calls also return null.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return nullptr;
  CurlPtr curl(curl_easy_init());
  if (!curl) return nullptr;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Turns HTTP answers from 400 up into an error, so an error page is not written into the body or
  // the package file. The 416 test in DownloadVerified depends on this.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(context.connectTimeoutMs));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
  if (proxy.use) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.host.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    if (!proxy.user.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment either
  }
  return curl;
}

size_t AppendText(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  // Returning fewer bytes than offered makes libcurl stop with a write error, which FetchText
  // reports as kManifestFailed.
  if (body->size() + bytes > kMaxTextBytes) return 0;
  body->append(data, bytes);
  return bytes;
}

// State of one package transfer.
struct Transfer {
  // Borrowed from the CurlPtr in DownloadVerified; used to ask for the status while the transfer
  // runs.
  CURL* curl = nullptr;
  FilePtr file;
  fs::path path;
  // Covers the resumed bytes followed by the received ones, in file order, so the finished file
  // need not be read again.
  updpkg::Sha256 hash;
  uint64_t resumedFrom = 0;  // bytes already in the file before this transfer
  uint64_t received = 0;
  uint64_t expected = 0;
  bool checkedStatus = false;
  bool failedWrite = false;
  Progress* progress = nullptr;
  // No real percentage equals -1, so the first call is reported even at 0 per cent.
  int lastPercent = -1;
  std::chrono::steady_clock::time_point lastReport{};
};

size_t WritePackage(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // The status is known once the first body bytes arrive, and must be judged before any of them is
  // written: appending a whole file to a partial one would spoil both the file and the hash.
  if (!t->checkedStatus) {
    t->checkedStatus = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (t->resumedFrom > 0 && status != 206) {
      // The server sent the whole file: start the file and the hash again.
      t->file.reset(std::fopen(t->path.c_str(), "wbe"));
      t->hash.Reset();
      t->resumedFrom = 0;
      if (!t->file) {
        t->failedWrite = true;
        return 0;
      }
    }
  }
  // Checked before writing, so the file cannot grow past the signed size. With 600 bytes resumed,
  // 300 received and 200 arriving, 1100 exceeds an expected 1000 and the transfer stops.
  if (t->resumedFrom + t->received + bytes > t->expected ||
      std::fwrite(data, 1, bytes, t->file.get()) != bytes) {
    t->failedWrite = true;
    return 0;
  }
  t->hash.Update(data, bytes);
  t->received += bytes;
  return bytes;
}

// libcurl's own counters are ignored because they leave out the resumed bytes: 600 resumed and 150
// received of 1000 is 75 per cent.
int ReportProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const uint64_t have = t->resumedFrom + t->received;
  const int percent = t->expected == 0 ? 100 : static_cast<int>(have * 100 / t->expected);
  const auto now = std::chrono::steady_clock::now();
  // An unchanged percentage is still reported once 200 ms have passed, so a stalled transfer can
  // be cancelled too.
  if (percent == t->lastPercent && now - t->lastReport < kProgressPeriod) return 0;
  t->lastPercent = percent;
  t->lastReport = now;
  t->progress->context().progress.store(percent);
  // A non-zero answer makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which DownloadVerified
  // turns into kCancelled.
  return t->progress->Report(kvu::kStageProgress, percent) ? 0 : 1;
}

// Feeds the bytes already in a partial file into the hash.
bool HashExisting(const fs::path& path, uint64_t bytes, updpkg::Sha256& hash) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  uint64_t left = bytes;
  while (left > 0 && in) {
    // Never asks for more than is left, so exactly `bytes` bytes enter the hash even if the file
    // has grown.
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size()));
    in.read(buffer.data(), want);
    const auto got = in.gcount();
    // The file ended early; the hash now holds part of it, and the caller has to reset it.
    if (got <= 0) return false;
    hash.Update(buffer.data(), static_cast<size_t>(got));
    left -= static_cast<uint64_t>(got);
  }
  return left == 0;
}

}  // namespace

Proxy ProxyFrom(const KvuServerInfo* server) {
  Proxy proxy;
  // A proxy needs both the flag and a host name; otherwise `use` stays false and NewCurl switches
  // proxies off.
  if (server != nullptr && server->useProxy != 0 && server->proxyHost != nullptr &&
      server->proxyHost[0] != '\0') {
    proxy.use = true;
    proxy.host = server->proxyHost;
    // A null name or password becomes an empty string; with an empty name NewCurl sends no
    // credentials.
    proxy.user = server->proxyUser != nullptr ? server->proxyUser : "";
    proxy.password = server->proxyPassword != nullptr ? server->proxyPassword : "";
    proxy.port = server->proxyPort;
  }
  return proxy;
}

// Failures share one result code; the libcurl code in lastError tells them apart. After a failure
// `body` may hold part of the text.
int FetchText(const std::string& url, const Proxy& proxy, Context& context, std::string& body) {
  CurlPtr curl = NewCurl(url, proxy, context);
  if (!curl) return kvu::kManifestFailed;
  body.clear();
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendText);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl.get());
  context.lastError.store(static_cast<int>(rc));
  return rc == CURLE_OK ? kvu::kSuccess : kvu::kManifestFailed;
}

int DownloadVerified(const std::string& url, const Proxy& proxy, Progress& progress,
                     const fs::path& file, uint64_t size, const std::string& sha256) {
  Transfer t;
  t.path = file;
  t.expected = size;
  t.progress = &progress;
  std::error_code ec;
  uint64_t have = fs::exists(file, ec) ? fs::file_size(file, ec) : 0;
  // A file that is too long or unreadable cannot be resumed, so it is dropped. The hash is reset
  // because HashExisting may have fed it some bytes.
  if (ec || have > size || (have > 0 && !HashExisting(file, have, t.hash))) {
    fs::remove(file, ec);
    t.hash.Reset();
    have = 0;
  }
  t.resumedFrom = have;
  // A file that already has the full size skips the network and goes straight to the digest check.
  if (have < size) {
    t.file.reset(std::fopen(file.c_str(), have > 0 ? "abe" : "wbe"));
    if (!t.file) return kvu::kDownloadFailed;
    std::setvbuf(t.file.get(), nullptr, _IOFBF, 1 << 20);
    CurlPtr curl = NewCurl(url, proxy, progress.context());
    if (!curl) return kvu::kDownloadFailed;
    t.curl = curl.get();
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, &WritePackage);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, &ReportProgress);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
    // A plain Range header rather than libcurl's resume: a server that ignores
    // it answers 200 with the whole file, which libcurl's resume refuses
    // before a byte arrives, so the partial file could never be replaced.
    // WritePackage starts the file over on any answer but 206.
    const std::string range = std::to_string(have) + "-";
    // With 600 bytes kept this asks for "600-", everything from offset 600 on.
    if (have > 0) curl_easy_setopt(t.curl, CURLOPT_RANGE, range.c_str());
    const CURLcode rc = curl_easy_perform(t.curl);
    progress.context().lastError.store(static_cast<int>(rc));
    // Flushed separately because FileClose drops the result of fclose, and a full disk may show
    // only when the buffer is written out.
    const bool closed = std::fflush(t.file.get()) == 0;
    t.file.reset();
    // The partial file stays on disk, so a later call can resume it.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return kvu::kCancelled;
    if (rc == CURLE_HTTP_RETURNED_ERROR && have > 0) {
      long status = 0;
      curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
      // 416: the kept bytes are not a beginning of the file the server has.
      if (status == 416) fs::remove(file, ec);
    }
    if (rc != CURLE_OK || t.failedWrite || !closed) return kvu::kDownloadFailed;
  }
  // Catches a server file shorter than the signed size, which libcurl itself counts as a success.
  if (t.resumedFrom + t.received != size) return kvu::kDownloadFailed;
  if (t.hash.FinishHex() != sha256) {
    fs::remove(file, ec);  // never resume from bytes that are not the signed package
    return kvu::kChecksumMismatch;
  }
  return kvu::kSuccess;
}

}  // namespace rix::updengine
