// Shared set-up of the catalogue tests: a private temporary root holding the
// registry database, the runtime folder and the application folder, and a trace
// capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/registry.h"

namespace rix::catalog_test {

namespace fs = std::filesystem;

// Every trace line written while it lives.
class TraceCapture {
 public:
  // The sink keeps a pointer to this object, so it must stay at its address while it lives. The
  // destructor clears the sink rather than restoring an earlier one, so captures should not be
  // nested.
  TraceCapture() { SetTraceSinkForTesting(&TraceCapture::Sink, this); }
  ~TraceCapture() { SetTraceSinkForTesting(nullptr, nullptr); }

  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }
  // Lines holding `text`, optionally only those of one level.
  size_t Count(std::wstring_view text, std::optional<int> level = std::nullopt) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto& [lineLevel, line] : lines_) {
      // Counts lines, not occurrences: a line that holds the text twice adds one. Without a level,
      // lines of all levels are counted.
      if ((!level || *level == lineLevel) && line.find(text) != std::wstring::npos) ++n;
    }
    return n;
  }
  // Leaves the locking to Count, because taking the same std::mutex twice in one thread is not
  // allowed.
  bool Has(std::wstring_view text) const { return Count(text) > 0; }
  size_t CountLevel(int level) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto& entry : lines_) n += entry.first == level ? 1 : 0;
    return n;
  }
  std::string Dump() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string out;
    for (const auto& [level, line] : lines_)
      out += std::to_string(level) + " " + ToUtf8(line) + "\n";
    return out;
  }

 private:
  static bool Sink(const TraceRecord& record, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    // A null message is stored as an empty line, so the searches need no null check.
    self->lines_.emplace_back(record.level, record.message ? record.message : L"");
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::wstring>> lines_;
};

// A file that cannot be opened reads as an empty string, just like an empty file. Tests that have
// to tell the two apart check for existence as well.
inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The parent folder must already exist, as opening a stream does not
// create it.
inline void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Registry access for the tests (HKLM).
inline void SetRegString(const wchar_t* subKey, const wchar_t* name, const std::string& utf8) {
  platform::HKEY key = 0;
  ASSERT_EQ(0u, platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, subKey,
                                       platform::KEY_ALL_ACCESS, &key, nullptr));
  // The value is UTF-16LE with a two-byte terminator that counts towards the size: "ab" is stored
  // as 61 00 62 00 00 00.
  std::string data = ToUtf16Le(FromUtf8(utf8));
  data.append(2, '\0');
  EXPECT_EQ(0u, platform::RegSetValue(key, name, platform::REG_SZ, data.data(),
                                      static_cast<uint32_t>(data.size())));
  platform::RegCloseKey(key);
}

inline void SetRixDword(const wchar_t* name, uint32_t value) {
  ASSERT_EQ(1, PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, &value,
                             platform::REG_DWORD));
}

// Keeps a missing value apart from a stored 0, so comparing the result with 0u also proves that
// the value exists.
inline std::optional<uint32_t> GetRixDword(const wchar_t* name) {
  uint32_t value = 0;
  if (!GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, &value, 0)) {
    return std::nullopt;
  }
  return value;
}

// A fresh root per test: RIX_REGISTRY, RIX_RUNTIME_DIR and an application folder
// named by `Application Path`.
class CatalogFixture : public ::testing::Test {
 protected:
  // The environment is set before SetRegString, which would otherwise write the application path
  // to whatever registry was configured before. Code that looks up the application folder can be
  // used after this has run, not earlier.
  void SetUp() override {
    char pattern[] = "/tmp/rix-catalog-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    root_ = pattern;
    app_ = root_ / "app";
    fs::create_directories(app_);
    fs::create_directories(root_ / "run");
    ::setenv("RIX_REGISTRY", (root_ / "registry.db").c_str(), 1);
    ::setenv("RIX_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    SetRegString(kRegBaseKey, kValApplicationPath, app_.string());
  }

  void TearDown() override {
    // The connection is closed before its database file is deleted. The error_code form of
    // remove_all reports a failure without throwing out of the teardown.
    platform::RegCloseThreadConnection();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path DocFile() const { return app_ / "RixSvcInfo.xml"; }
  std::wstring DocPath() const { return FromUtf8(DocFile().string()); }
  // Meant for plain names: joining an absolute path with the / operator would drop the folder in
  // front of it.
  fs::path LogoFolder(std::string_view id) const { return app_ / "RIXLOGO" / std::string(id); }

  fs::path root_;
  fs::path app_;
  // Exists from construction on, so lines written during SetUp are captured too.
  TraceCapture trace_;
};

// A document with the given count text and services (ID, SvcPlugInDLLPath).
inline std::string MakeDocument(std::string_view count,
                                const std::vector<std::pair<std::string, std::string>>& svcs) {
  // The count is separate from the list, so a document can state a number that differs from its
  // services. The texts are inserted without escaping; a literal ampersand has to be passed as an
  // entity.
  std::string doc = "<SvcInfo><GeneralSvcInfo><SvcInstalled>" + std::string(count) +
                    "</SvcInstalled></GeneralSvcInfo><SvcGroup>";
  for (const auto& [id, dll] : svcs) {
    doc += "<Svc ID=\"" + id + "\" PLSVersion=\"1\" AddOnVersion=\"1\"><SvcName>" + id +
           "</SvcName><SvcPlugInDLLPath>" + dll + "</SvcPlugInDLLPath></Svc>";
  }
  return doc + "</SvcGroup></SvcInfo>";
}

}  // namespace rix::catalog_test

#include <libxml/parser.h>
#include <libxml/xpath.h>

namespace rix::catalog_test {

// Reads the document with plain libxml2 calls, independent of the code under test.
class DocView {
 public:
  // The parser stays silent and off the network. Content that is not well-formed gives a null
  // document, which ok() reports and Values turns into an empty list.
  explicit DocView(const fs::path& path)
      : doc_(xmlReadFile(path.c_str(), nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  ~DocView() {
    if (doc_) xmlFreeDoc(doc_);
  }
  // Copying is ruled out because two views would free the same document.
  DocView(const DocView&) = delete;
  DocView& operator=(const DocView&) = delete;

  bool ok() const { return doc_ != nullptr; }
  // Texts of every node the expression selects, in document order.
  std::vector<std::string> Values(const std::string& expression) const {
    std::vector<std::string> out;
    if (!doc_) return out;
    xmlXPathContextPtr context = xmlXPathNewContext(doc_);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
    if (result && result->nodesetval) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        // The content comes back as a newly allocated string with entities resolved, so it can be
        // compared with the original text. It has to be released with xmlFree once copied.
        xmlChar* text = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
        out.emplace_back(text ? reinterpret_cast<char*>(text) : "");
        xmlFree(text);
      }
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return out;
  }
  std::vector<std::string> Ids() const { return Values("/SvcInfo/SvcGroup/Svc/@ID"); }
  // Gives the text of the counter, not a number. With no counter, or with several, the result is a
  // note such as "<0 counters>", which fails a comparison with "1" and shows why.
  std::string Count() const {
    auto v = Values("/SvcInfo/GeneralSvcInfo/SvcInstalled");
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " counters>";
  }

 private:
  xmlDocPtr doc_;
};

}  // namespace rix::catalog_test
