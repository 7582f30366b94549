// Shared set-up of the update tests: a private temporary root (registry,
// runtime folder, application folder), a trace capture, engine folders, and a
// local HTTP server that serves a download folder.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog_fixture.h"
#include "rix/contracts/update_engine_abi.h"

namespace rix::update_test {

namespace fs = std::filesystem;
using catalog_test::ReadBytes;
using catalog_test::SetRegString;
using catalog_test::SetRixDword;
using catalog_test::TraceCapture;
using catalog_test::WriteBytes;

// Polls `done` until it answers true or `limit` passes (never a fixed sleep).
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fresh root per test (RIX_REGISTRY, RIX_RUNTIME_DIR and the application
// folder, as the catalogue tests make it), plus the engine stand-in's settings
// cleared at the end.
class UpdateFixture : public catalog_test::CatalogFixture {
 protected:
  void TearDown() override {
    ::unsetenv("RIX_TEST_FAKE_ENGINE");
    ::unsetenv("RIX_TEST_FAKE_ENGINE_LOG");
    catalog_test::CatalogFixture::TearDown();
  }

  // A folder holding a copy of the engine library `library`, named as the loader expects.
  fs::path EngineFolder(const std::string& library, const std::string& name = "engine") {
    const fs::path folder = root_ / name;
    fs::create_directories(folder);
    fs::copy_file(library, folder / kvu::kEngineFileName, fs::copy_options::overwrite_existing);
    return folder;
  }
  fs::path DownloadFolder() const { return app_ / "Temp" / "Rix"; }
};

// Serves `root` below "/sentrel/download" (with Range support), and the same
// files slowly below "/slow/sentrel/download": 64 KiB every 20 ms, always the
// whole file with 200 (a Range header is ignored, as some servers do).
class TestHttpServer {
 public:
  explicit TestHttpServer(fs::path root) : root_(std::move(root)) {
    server_.set_mount_point("/sentrel/download", root_.string());
    server_.Get(R"(/slow/sentrel/download/(.*))",
                [this](const httplib::Request& req, httplib::Response& res) { Slow(req, res); });
    server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(req.path + " " + req.get_header_value("Range") + " " +
                          std::to_string(res.status));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestHttpServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "path range status" of every request answered so far.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

 private:
  void Slow(const httplib::Request& req, httplib::Response& res) {
    auto body = std::make_shared<std::string>(ReadBytes(root_ / req.matches[1].str()));
    // The server library would answer a Range header with 206 and the range;
    // forgetting the parsed ranges (the request object is the library's own,
    // not a constant) makes it send the whole file with 200.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (stopping_) return false;
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               sink.write(body->data() + offset, std::min<size_t>(length, 65536));
                               return true;
                             });
  }

  fs::path root_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
};

}  // namespace rix::update_test
