// Shared helpers of the page tests: a temporary root per test, captured trace
// lines, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "rix/common/trace.h"

namespace rix::pagetest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder; the registry and the
// runtime directory of the process point into it while the object lives.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "rix-page-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::create_directories(path_ / "run");
    ::setenv("RIX_RUNTIME_DIR", (path_ / "run").c_str(), 1);
    ::setenv("RIX_REGISTRY", (path_ / "registry.db").c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects every trace line written while it lives.
class TraceCapture {
 public:
  TraceCapture() { SetTraceSinkForTesting(&TraceCapture::Sink, this); }
  ~TraceCapture() { SetTraceSinkForTesting(nullptr, nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // True when some line at `level` contains `text`.
  bool Has(int level, const std::wstring& text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [lineLevel, line] : lines_) {
      if (lineLevel == level && line.find(text) != std::wstring::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }
  std::wstring All() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::wstring all;
    for (const auto& entry : lines_)
      all += std::to_wstring(entry.first) + L" " + entry.second + L"\n";
    return all;
  }

 private:
  static bool Sink(const TraceRecord& record, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.emplace_back(record.level, record.message);
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::wstring>> lines_;
};

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Files in `dir` whose names start with `prefix` (leftover temporary files).
inline std::vector<std::string> FilesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace rix::pagetest
