// The machine-wide listener table: which thread of which process receives on
// which endpoint id.
//
// Format (8192 bytes): a 32-bit header (high 16 bits 0x1001, low 16 bits the
// number of entries), then entries of two 32-bit values (endpoint id, thread
// id of the receiver's starting thread) in ascending id; equal ids keep the
// order in which they were added. At most 1023 entries fit.
//
// Each account has its own table and mutex, in its own namespace: the table
// readable by every account (mode 0644), written only by its account, the
// mutex private to it. Receivers register in their account's table; senders
// read the tables of the accounts they trust.
//
// The free functions work on a plain buffer and do no locking. ListenerTable
// is the process-wide owner of this account's mapping and its mutex; every
// operation holds the mutex while it touches the table and the
// process-local copy `mapListenIPC`. Any thread may call it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace rix::platform {
class NamedMutex;
class SharedMemory;
}  // namespace rix::platform

namespace rix::kipc {

// Endpoint id -> thread id; a multimap keeps equal ids in insertion order.
using ListenMap = std::multimap<uint32_t, uint32_t>;

// Reads the table into `map`. A header without the format mark means an
// uninitialised table: the header is rewritten as 0 and no entry is read. A
// count beyond the table's room is cut to what fits.
void LoadTable(std::span<uint8_t> table, ListenMap* map);
// Writes `map` (header and entries). False, and nothing written, when the
// entries do not fit.
bool StoreTable(std::span<uint8_t> table, const ListenMap& map);
// Adds (id, thread) to `map`; a kind-100 id keeps only the new entry.
void AddEntry(ListenMap* map, uint32_t id, uint32_t threadId);
// Removes the first entry of `id` whose thread is `threadId`; false when none.
bool RemoveEntry(ListenMap* map, uint32_t id, uint32_t threadId);

// Reads the table of the account `owner` (a copy, no lock: see
// platform::ReadSharedMemoryOf) into `map`. 0, or 2 when it has none.
uint32_t ReadTableOf(uint32_t owner, ListenMap* map);

class ListenerTable {
 public:
  // The process's table state; never destroyed (threads that outlive their
  // endpoint may still use it at exit).
  static ListenerTable& Instance();

  // Creates (or, when creating fails, opens) the table mutex; *opened tells
  // that the second way was taken. 0 or a system error.
  uint32_t OpenMutex(const std::string& name, bool* opened);
  // Creates or opens the mapping; 0 when it was created now (and initialised
  // empty), 183 when it existed, else a system error.
  uint32_t InitAllListenPort(const std::string& mappingName);

  // Each of these holds the table mutex. 0 or a system error (the mutex or
  // the mapping is missing or cannot be waited for; the table is full).
  uint32_t Load();
  // Adds the entry; entries whose receiver is gone (its pipe name is not
  // held by a server) are dropped first.
  uint32_t Register(uint32_t id, uint32_t threadId);
  // Drops the entry when its receiver is gone (a send found no server).
  void DropIfGone(uint32_t id, uint32_t threadId);
  uint32_t Unregister(uint32_t id, uint32_t threadId);
  uint32_t Copy(ListenMap* out);

 private:
  ListenerTable() = default;
  // Takes the table mutex: the handle it was taken through, to be given back
  // to Unlock (another thread's Init may replace g_hDataLock meanwhile), or
  // null when the wait failed.
  std::shared_ptr<platform::NamedMutex> Lock();
  static void Unlock(const std::shared_ptr<platform::NamedMutex>& lock);
  uint32_t LoadLocked();

  std::mutex stateLock_;  // guards the root and the two handles below (not the table)
  std::string root_;
  std::shared_ptr<platform::NamedMutex> g_hDataLock;
  std::shared_ptr<platform::SharedMemory> mapping_;
  ListenMap mapListenIPC;  // touched only while the table mutex is held
};

}  // namespace rix::kipc
