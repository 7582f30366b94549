#include "rix/kipc/listen_table.h"

#include <cstring>

#include "rix/kipc/kipc_wire.h"
#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/sync.h"

namespace rix::kipc {
namespace {

uint32_t ReadU32(std::span<const uint8_t> table, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, table.data() + offset, 4);
  return v;
}

void WriteU32(std::span<uint8_t> table, size_t offset, uint32_t v) {
  std::memcpy(table.data() + offset, &v, 4);
}

// A 4-byte header is followed by 8-byte entries, so 100 bytes hold 12. The size test keeps the
// unsigned subtraction from wrapping.
size_t Capacity(std::span<const uint8_t> table) {
  return table.size() < 4 ? 0 : (table.size() - 4) / 8;
}

constexpr uint32_t kMutexStepMs = 5000;

}  // namespace

// Replaces the contents of map. A header below 0x10000 marks a table that was not set up: it is
// reset to 0 and read as empty, which is why the span must be writable.
void LoadTable(std::span<uint8_t> table, ListenMap* map) {
  map->clear();
  if (table.size() < 4) return;
  const uint32_t header = ReadU32(table, 0);
  if (header < 0x10000) {
    WriteU32(table, 0, 0);
    return;
  }
  // The low 16 bits hold the count. It is capped at what the memory can hold, so a bad header
  // cannot lead reads past the end.
  size_t count = header & 0xFFFF;
  if (count > Capacity(table)) count = Capacity(table);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t id = ReadU32(table, 4 + i * 8);
    const uint32_t thread = ReadU32(table, 8 + i * 8);
    map->emplace(id, thread);
  }
}

// The size check comes before the first write, so a map that does not fit leaves the old table as
// it was.
bool StoreTable(std::span<uint8_t> table, const ListenMap& map) {
  if (map.size() > Capacity(table) || map.size() > 0xFFFF) return false;
  size_t offset = 4;
  for (const auto& [id, thread] : map) {
    WriteU32(table, offset, id);
    WriteU32(table, offset + 4, thread);
    offset += 8;
  }
  // Written after the entries, so a larger count is stored only once the entries it covers are in
  // place. The count must fit 16 bits or it would spill into the marker above it.
  WriteU32(table, 0, kTableEmptyHeader + static_cast<uint32_t>(map.size()));
  return true;
}

void AddEntry(ListenMap* map, uint32_t id, uint32_t threadId) {
  const PipeRow* row = FindPipeRow(id);
  // A single-kind endpoint has one receiver, so the newest replaces the earlier one. Other kinds,
  // and ids without a row, keep what they have.
  if (row != nullptr && row->kind == kKindSingle) map->erase(id);
  map->emplace(id, threadId);
}

// Removes at most one entry and returns at once, since the erased iterator can no longer be
// advanced.
bool RemoveEntry(ListenMap* map, uint32_t id, uint32_t threadId) {
  auto [first, last] = map->equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second == threadId) {
      map->erase(it);
      return true;
    }
  }
  return false;
}

ListenerTable& ListenerTable::Instance() {
  // Never deleted, so no destructor runs at exit while other threads still use the table.
  static ListenerTable* instance = new ListenerTable();
  return *instance;
}

uint32_t ListenerTable::OpenMutex(const std::string& name, bool* opened) {
  *opened = false;
  {
    // Names are rooted in the runtime directory; a process that moved to
    // another root (tests do) drops the objects of the old one.
    const std::string root = platform::RuntimeDir();
    std::lock_guard guard(stateLock_);
    if (root != root_) {
      g_hDataLock.reset();
      mapping_.reset();
      root_ = root;
    } else if (g_hDataLock) {
      // One handle per process: every thread takes the mutex through the
      // same mapping, and gives it back through the handle it took it by.
      return 0;
    }
  }
  uint32_t error = 0;
  // Only this account writes its table; others read it without the mutex.
  auto mutex = platform::NamedMutex::Create(name, false, &error);
  if (!mutex) {
    *opened = true;
    error = 0;
    mutex = platform::NamedMutex::Open(name, &error);
    if (!mutex) return error != 0 ? error : platform::GetLastError();
  }
  std::lock_guard guard(stateLock_);
  g_hDataLock = std::move(mutex);
  return 0;
}

// Returns 0 for a table made here and kErrAlreadyExists for one that was there before. The second
// is no failure to map: that mapping is kept for use as well.
uint32_t ListenerTable::InitAllListenPort(const std::string& mappingName) {
  std::shared_ptr<platform::NamedMutex> lock;
  {
    std::lock_guard guard(stateLock_);
    lock = g_hDataLock;
  }
  // Goes on without the mutex when the wait times out, as the creator
  // initialises the table while nobody else can have found it yet.
  const uint32_t wait = lock ? lock->Lock(kMutexStepMs) : platform::kWaitFailed;
  // An abandoned mutex, whose holder ended without releasing it, is owned by the waiter too and
  // must be unlocked.
  const bool owned = wait == platform::kWaitObject0 || wait == platform::kWaitAbandoned0;
  uint32_t error = 0;
  auto mapping = platform::SharedMemory::Create(mappingName, kTableBytes, &error,
                                                platform::ObjectAccess::kEveryoneReads);
  uint32_t result;
  if (!mapping) {
    result = error != 0 ? error : platform::GetLastError();
  } else if (mapping->Size() < kTableBytes) {
    result = platform::kErrInvalidData;
  } else {
    // A mapping with a zero error is new. Only then is the header written, so joining an existing
    // table does not wipe its entries.
    if (error == 0) {
      std::span<uint8_t> table(static_cast<uint8_t*>(mapping->Data()), kTableBytes);
      WriteU32(table, 0, kTableEmptyHeader);
      result = 0;
    } else {
      result = platform::kErrAlreadyExists;
    }
    std::lock_guard guard(stateLock_);
    // An earlier mapping stays in use, and the one just made is released on return.
    if (!mapping_) mapping_ = std::move(mapping);
  }
  if (owned) lock->Unlock();
  return result;
}

std::shared_ptr<platform::NamedMutex> ListenerTable::Lock() {
  std::shared_ptr<platform::NamedMutex> lock;
  {
    std::lock_guard guard(stateLock_);
    lock = g_hDataLock;
  }
  if (!lock) return nullptr;
  for (;;) {
    const uint32_t wait = lock->Lock(kMutexStepMs);
    if (wait == platform::kWaitObject0 || wait == platform::kWaitAbandoned0) return lock;
    if (wait != platform::kWaitTimeout) return nullptr;
  }
}

void ListenerTable::Unlock(const std::shared_ptr<platform::NamedMutex>& lock) { lock->Unlock(); }

// The caller must hold Lock, because this overwrites mapListenIPC and may reset the shared header.
uint32_t ListenerTable::LoadLocked() {
  std::shared_ptr<platform::SharedMemory> mapping;
  {
    std::lock_guard guard(stateLock_);
    mapping = mapping_;
  }
  if (!mapping) {
    mapListenIPC.clear();
    return platform::kErrInvalidHandle;
  }
  LoadTable({static_cast<uint8_t*>(mapping->Data()), kTableBytes}, &mapListenIPC);
  return 0;
}

uint32_t ListenerTable::Load() {
  const auto lock = Lock();
  if (!lock) return platform::kErrInvalidHandle;
  const uint32_t rc = LoadLocked();
  Unlock(lock);
  return rc;
}

uint32_t ReadTableOf(uint32_t owner, ListenMap* map) {
  map->clear();
  // Works on a private copy, so a header reset by LoadTable does not reach the other account's
  // memory. On failure the map stays empty.
  uint8_t table[kTableBytes];
  const uint32_t rc = platform::ReadSharedMemoryOf(owner, kTableMappingName, table, sizeof table);
  if (rc == 0) LoadTable(table, map);
  return rc;
}

namespace {

bool ReceiverGone(uint32_t id, uint32_t threadId) {
  return !platform::MessagePipeServed(ReceiverPipeName(id, threadId));
}

}  // namespace

void ListenerTable::DropIfGone(uint32_t id, uint32_t threadId) {
  const auto lock = Lock();
  if (!lock) return;
  if (LoadLocked() == 0 && ReceiverGone(id, threadId) && RemoveEntry(&mapListenIPC, id, threadId)) {
    std::shared_ptr<platform::SharedMemory> mapping;
    {
      std::lock_guard guard(stateLock_);
      mapping = mapping_;
    }
    StoreTable({static_cast<uint8_t*>(mapping->Data()), kTableBytes}, mapListenIPC);
  }
  Unlock(lock);
}

uint32_t ListenerTable::Register(uint32_t id, uint32_t threadId) {
  const auto lock = Lock();
  if (!lock) return platform::kErrInvalidHandle;
  uint32_t rc = LoadLocked();
  if (rc == 0) {
    std::erase_if(mapListenIPC, [](const auto& e) { return ReceiverGone(e.first, e.second); });
    AddEntry(&mapListenIPC, id, threadId);
    std::shared_ptr<platform::SharedMemory> mapping;
    {
      std::lock_guard guard(stateLock_);
      mapping = mapping_;
    }
    if (!StoreTable({static_cast<uint8_t*>(mapping->Data()), kTableBytes}, mapListenIPC)) {
      rc = platform::kErrNoSystemResources;
    }
  }
  Unlock(lock);
  return rc;
}

uint32_t ListenerTable::Unregister(uint32_t id, uint32_t threadId) {
  const auto lock = Lock();
  if (!lock) return platform::kErrInvalidHandle;
  uint32_t rc = LoadLocked();
  if (rc == 0) {
    RemoveEntry(&mapListenIPC, id, threadId);
    std::shared_ptr<platform::SharedMemory> mapping;
    {
      std::lock_guard guard(stateLock_);
      mapping = mapping_;
    }
    StoreTable({static_cast<uint8_t*>(mapping->Data()), kTableBytes}, mapListenIPC);
  }
  Unlock(lock);
  return rc;
}

uint32_t ListenerTable::Copy(ListenMap* out) {
  out->clear();
  const auto lock = Lock();
  if (!lock) return platform::kErrInvalidHandle;
  const uint32_t rc = LoadLocked();
  if (rc == 0) *out = mapListenIPC;
  Unlock(lock);
  return rc;
}

}  // namespace rix::kipc
