// The per-service state the manager records for `rixsdk list`. See
// service_state.h.
#include "rix/common/service_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "rix/contracts/update_engine_abi.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/registry.h"
#include "rix/platform/sync.h"

namespace rix {
namespace {

using platform::HKEY;

// An open registry key, closed with its owner.
class Key {
 public:
  // Opens `path`; creates it first when `create`.
  Key(const wchar_t* path, bool create) {
    const uint32_t rc = create ? platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, path,
                                                        platform::KEY_ALL_ACCESS, &key_, nullptr)
                               : platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, path,
                                                      platform::KEY_READ, &key_);
    if (rc != 0) key_ = HKEY{};
    error_ = rc;
  }
  ~Key() {
    if (key_ != HKEY{}) platform::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool open() const { return error_ == 0; }
  uint32_t error() const { return error_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_{};
  uint32_t error_ = 0;
};

std::vector<platform::RegValue> Values(const wchar_t* path) {
  std::vector<platform::RegValue> values;
  Key key(path, false);
  if (key.open()) platform::RegEnumValues(key.get(), &values);
  return values;
}

int64_t Now() {
  return static_cast<int64_t>(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::string UtcNow() { return UtcTimeText(Now()); }

// The shared record: `sequence` is odd while a write is in progress, so a
// reader that copies the record while it changes sees an odd or a changed
// sequence and takes it again.
constexpr uint32_t kExchangeVersion = 1;
constexpr size_t kExchangeServiceBytes = 200;
struct ExchangeRecord {
  std::atomic<uint32_t> sequence;
  uint32_t version;
  int32_t kind;
  int32_t result;
  int64_t time;
  uint32_t serviceLength;
  char service[kExchangeServiceBytes];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct ExchangeWriter {
  std::mutex lock;
  std::shared_ptr<platform::SharedMemory> memory;  // made at the first record, kept
  bool failed = false;
};

ExchangeWriter& Writer() {
  // Kept until the process ends: a relay may record while the manager stops.
  static ExchangeWriter* writer = new ExchangeWriter;
  return *writer;
}

}  // namespace

std::string UtcTimeText(int64_t time) {
  const std::time_t value = static_cast<std::time_t>(time);
  std::tm parts{};
  gmtime_r(&value, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void RecordServerExchange(ServerExchangeKind kind, const std::wstring& service, int32_t result) {
  ExchangeWriter& writer = Writer();
  std::lock_guard<std::mutex> guard(writer.lock);
  if (!writer.memory && !writer.failed) {
    uint32_t error = 0;
    writer.memory =
        platform::SharedMemory::Create(kServerExchangeObjectName, sizeof(ExchangeRecord), &error,
                                       platform::ObjectAccess::kEveryoneReads);
    if (!writer.memory) {
      writer.failed = true;  // traced once; the manager works on without the record
      RIX_TRACE(kTraceW, L"[RIX Client] Unable to keep the last server exchange. Error code: %d",
                static_cast<int>(error));
      return;
    }
  }
  if (!writer.memory) return;
  auto* record = static_cast<ExchangeRecord*>(writer.memory->Data());
  std::string id = ToUtf8(service);
  if (id.size() > kExchangeServiceBytes) {
    size_t n = kExchangeServiceBytes;
    while (n > 0 && (static_cast<unsigned char>(id[n]) & 0xC0) == 0x80) --n;
    id.resize(n);
  }
  // Odd while the fields change: the exchange (acquire) keeps the writes below after it.
  const uint32_t begin = record->sequence.load(std::memory_order_relaxed) | 1u;
  record->sequence.exchange(begin, std::memory_order_acquire);
  record->version = kExchangeVersion;
  record->kind = static_cast<int32_t>(kind);
  record->result = result;
  record->time = Now();
  record->serviceLength = static_cast<uint32_t>(id.size());
  std::memset(record->service, 0, sizeof record->service);
  std::memcpy(record->service, id.data(), id.size());
  record->sequence.store(begin + 1, std::memory_order_release);
}

bool ReadServerExchange(uint32_t owner, ServerExchange* out) {
  // A copy is taken again while a write is in progress (odd sequence).
  for (int attempt = 0; attempt < 100; ++attempt) {
    alignas(ExchangeRecord) unsigned char bytes[sizeof(ExchangeRecord)] = {};
    if (platform::ReadSharedMemoryOf(owner, kServerExchangeObjectName, bytes, sizeof bytes) != 0) {
      return false;
    }
    uint32_t sequence = 0;
    std::memcpy(&sequence, bytes + offsetof(ExchangeRecord, sequence), sizeof sequence);
    if (sequence & 1u) {
      std::this_thread::yield();
      continue;
    }
    ExchangeRecord record;
    std::memcpy(&record.version, bytes + offsetof(ExchangeRecord, version),
                sizeof(ExchangeRecord) - offsetof(ExchangeRecord, version));
    if (sequence == 0 || record.version != kExchangeVersion) return false;
    out->kind = static_cast<ServerExchangeKind>(record.kind);
    out->result = record.result;
    out->time = record.time;
    out->service.assign(record.service,
                        std::min<size_t>(record.serviceLength, kExchangeServiceBytes));
    return out->kind == ServerExchangeKind::kRelay || out->kind == ServerExchangeKind::kUpdate;
  }
  return false;
}

void RecordLoadedServices(const std::set<std::wstring>& loaded) {
  Key key(kRegPluginLoadedKey, true);
  if (!key.open()) {
    RIX_TRACE(kTraceW, L"[RIX Client] Unable to record the loaded plug-ins. Error code: %d",
              static_cast<int>(key.error()));
    return;
  }
  for (const platform::RegValue& value : Values(kRegPluginLoadedKey)) {
    if (loaded.count(value.name) == 0) platform::RegDeleteValue(key.get(), value.name);
  }
  const uint32_t one = 1;
  for (const std::wstring& id : loaded) {
    platform::RegSetValue(key.get(), id, platform::REG_DWORD, &one, sizeof one);
  }
}

void ClearLoadedServices() {
  platform::RegDeleteTree(platform::HKEY_LOCAL_MACHINE, kRegPluginLoadedKey);
}

void RecordUpdateResult(const std::wstring& id, int code) {
  RecordServerExchange(ServerExchangeKind::kUpdate, id, code);
  Key key(kRegLastUpdateKey, true);
  if (!key.open()) {
    RIX_TRACE(kTraceW,
              L"[RIX Client] Unable to record the update result of \"%ls\". Error code: %d",
              id.c_str(), static_cast<int>(key.error()));
    return;
  }
  const std::string data =
      ToUtf16Le(FromUtf8(std::to_string(code) + " " + UtcNow())) + std::string(2, '\0');
  platform::RegSetValue(key.get(), id, platform::REG_SZ, data.data(),
                        static_cast<uint32_t>(data.size()));
}

std::map<std::wstring, ServiceState> ReadServiceStates() {
  std::map<std::wstring, ServiceState> states;
  for (const platform::RegValue& value : Values(kRegPluginLoadedKey)) {
    uint32_t flag = 0;
    if (value.type == platform::REG_DWORD && value.data.size() == sizeof flag) {
      std::memcpy(&flag, value.data.data(), sizeof flag);
    }
    states[value.name].loaded = flag != 0;
  }
  for (const platform::RegValue& value : Values(kRegLastUpdateKey)) {
    if (value.type != platform::REG_SZ) continue;
    std::string text = ToUtf8(FromUtf16Le(value.data.data(), value.data.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    int code = 0;
    char time[64] = {};
    if (std::sscanf(text.c_str(), "%d %63s", &code, time) < 1) continue;
    ServiceState& state = states[value.name];
    state.updated = true;
    state.updateCode = code;
    state.updateTime = time;
  }
  return states;
}

const char* UpdateResultText(int code) {
  switch (code) {
    case kvu::kSuccess:
      return "installed";
    case kvu::kNoUpdateNeeded:
      return "no update needed";
    case kvu::kCancelled:
      return "cancelled";
    case kvu::kManifestFailed:
    case kvu::kManifestInvalid:
      return "no valid manifest";
    case kvu::kSignatureInvalid:
    case kvu::kNoPublicKey:
      return "signature not verified";
    case kvu::kDownloadFailed:
      return "download failed";
    case kvu::kChecksumMismatch:
      return "package checksum mismatch";
    case kvu::kUnpackFailed:
    case kvu::kUnsafeEntry:
      return "unpacking failed";
    case kvu::kInstallFailed:
      return "installation failed";
    case kvu::kEngineNotLoaded:
      return "update engine not loaded";
    case kvu::kPatchAgentFailed:
      return "patch agent failed";
    default:
      return "failed";
  }
}

}  // namespace rix
