#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "event_link_posix.h"
#include "named_object_posix.h"
#include "rix/platform/sync.h"
#include "wait_posix.h"

namespace rix::platform {
namespace {

using Probe = Waitable::WaitHooks::Probe;

// Shared (or process-local) state of an event.
// word: generation << 1 | signaled. Every Set and Pulse moves the generation,
// so a manual-reset waiter that began before them is released even when a
// Reset follows at once; an auto-reset waiter must take the bit itself.
struct EventState {
  std::atomic<uint32_t> word;
  std::atomic<uint32_t> waiters;  // threads inside a wait that may block
  uint32_t manualReset;
};
static_assert(sizeof(EventState) == 12);

// A named event also keeps a table of its waiters, so that a waiter whose
// process died (killed, or ended by exit() while the thread waited) stops
// counting: an auto-reset Pulse must not set the event for a dead waiter.
// Each waiting thread holds one slot's robust mutex for the length of its
// wait; the kernel marks the mutex when the thread dies, and whoever tries it
// next sees EOWNERDEAD and takes the dead waiter's count back. A waiter that
// finds every slot busy is counted in `unslotted` and always taken as alive.
constexpr uint32_t kWaiterSlots = 64;

struct WaiterSlot {
  pthread_mutex_t lock;
  std::atomic<uint32_t> counted;  // 1 while the holder is counted in `waiters`
};

struct NamedEventState {
  EventState state;
  std::atomic<uint32_t> unslotted;
  WaiterSlot slots[kWaiterSlots];
};

// Slots held by the current thread's waits (one wait covers at most 64 objects).
struct HeldSlot {
  const void* table;
  int slot;  // -1: counted in `unslotted`
};
struct HeldSlots {
  HeldSlot held[64];
  size_t count = 0;
};
thread_local HeldSlots tHeld;

// Takes back the count of a slot whose holder died; the caller now owns its lock.
void Reclaim(EventState* state, WaiterSlot* slot) {
  if (slot->counted.exchange(0, std::memory_order_seq_cst) != 0) {
    state->waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
  pthread_mutex_consistent(&slot->lock);
}

void BeginSlottedWait(NamedEventState* table) {
  int taken = -1;
  if (tHeld.count < std::size(tHeld.held)) {
    for (uint32_t i = 0; i < kWaiterSlots && taken < 0; ++i) {
      const int rc = pthread_mutex_trylock(&table->slots[i].lock);
      if (rc == EOWNERDEAD) Reclaim(&table->state, &table->slots[i]);
      if (rc == 0 || rc == EOWNERDEAD) taken = static_cast<int>(i);
    }
  }
  if (taken < 0) table->unslotted.fetch_add(1, std::memory_order_seq_cst);
  // Counted before the caller reads the word (see Advance).
  table->state.waiters.fetch_add(1, std::memory_order_seq_cst);
  if (taken >= 0) table->slots[taken].counted.store(1, std::memory_order_seq_cst);
  if (tHeld.count < std::size(tHeld.held)) tHeld.held[tHeld.count++] = {table, taken};
}

void EndSlottedWait(NamedEventState* table) {
  int slot = -1;
  for (size_t i = tHeld.count; i-- > 0;) {
    if (tHeld.held[i].table == table) {
      slot = tHeld.held[i].slot;
      tHeld.held[i] = tHeld.held[--tHeld.count];
      break;
    }
  }
  if (slot < 0) {
    table->state.waiters.fetch_sub(1, std::memory_order_seq_cst);
    table->unslotted.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  table->slots[slot].counted.store(0, std::memory_order_seq_cst);
  table->state.waiters.fetch_sub(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(&table->slots[slot].lock);
}

// True when a live thread waits; the counts of dead waiters found on the way
// are taken back.
bool HasLiveWaiter(NamedEventState* table) {
  if (table->unslotted.load(std::memory_order_seq_cst) != 0) return true;
  for (WaiterSlot& slot : table->slots) {
    if (slot.counted.load(std::memory_order_seq_cst) == 0) continue;
    const int rc = pthread_mutex_trylock(&slot.lock);
    if (rc == EOWNERDEAD) {
      Reclaim(&table->state, &slot);
    } else if (rc != 0) {
      return true;  // held by a live thread that is counted
    }
    pthread_mutex_unlock(&slot.lock);
  }
  return false;
}

class EventHooks final : public Waitable::WaitHooks {
 public:
  // `table` is the named event's table of waiters (nullptr for a local event).
  EventHooks(EventState* state, NamedEventState* table)
      : state_(state), table_(table), shared_(table != nullptr) {}

  std::atomic<uint32_t>& Word() const override { return state_->word; }
  bool ProcessShared() const override { return shared_; }

  Probe TryAcquire(uint32_t begin, uint32_t* sleepOn) const override {
    uint32_t v = state_->word.load(std::memory_order_seq_cst);
    if (state_->manualReset != 0) {
      if ((v & 1u) != 0 || (v >> 1) != (begin >> 1)) return Probe::kSignaled;
    } else {
      while ((v & 1u) != 0) {
        if (state_->word.compare_exchange_weak(v, v & ~1u, std::memory_order_seq_cst)) {
          return Probe::kSignaled;
        }
      }
    }
    *sleepOn = v;
    return Probe::kNotSignaled;
  }

  // Only an auto-reset event asks whether its waiters live (Pulse); a named
  // manual-reset event's waits may begin and end on different threads (the
  // watcher of linked events), so they are counted only.
  void BeginWait() const override {
    if (Slotted()) {
      BeginSlottedWait(table_);
    } else {
      state_->waiters.fetch_add(1, std::memory_order_seq_cst);
    }
  }
  void EndWait() const override {
    if (Slotted()) {
      EndSlottedWait(table_);
    } else {
      state_->waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  // Moves the generation and sets or clears the bit; wakes sleepers if any.
  void Advance(bool signaled) const {
    uint32_t v = state_->word.load(std::memory_order_seq_cst);
    uint32_t next;
    do {
      next = ((v + 2u) & ~1u) | (signaled ? 1u : 0u);
    } while (!state_->word.compare_exchange_weak(v, next, std::memory_order_seq_cst));
    // Waiters count themselves before they read the word, so a waiter either
    // sees the new word or is counted here.
    if (state_->waiters.load(std::memory_order_seq_cst) != 0) {
      detail::FutexWakeAll(state_->word, shared_);
    }
  }

  void Set() const {
    // Already signalled: nobody sleeps on the current value.
    if ((state_->word.load(std::memory_order_seq_cst) & 1u) != 0) return;
    Advance(true);
  }
  void Reset() const { state_->word.fetch_and(~1u, std::memory_order_seq_cst); }
  void Pulse() const {
    if (state_->manualReset != 0) {
      Advance(false);  // every current waiter sees the generation move
    } else if (state_->waiters.load(std::memory_order_seq_cst) != 0 &&
               (table_ == nullptr || HasLiveWaiter(table_))) {
      Set();  // one waiter takes it
    } else {
      Reset();
    }
  }
  bool IsSignaled() const { return (state_->word.load(std::memory_order_acquire) & 1u) != 0; }

 private:
  bool Slotted() const { return table_ != nullptr && state_->manualReset == 0; }

  EventState* state_;
  NamedEventState* table_;
  bool shared_;
};

void InitState(void* where, bool manualReset, bool initialState) {
  auto* state = new (where) EventState;
  state->word.store(initialState ? 1u : 0u, std::memory_order_relaxed);
  state->waiters.store(0, std::memory_order_relaxed);
  state->manualReset = manualReset ? 1u : 0u;
}

void InitNamedState(void* where, bool manualReset, bool initialState) {
  auto* table = new (where) NamedEventState;
  InitState(&table->state, manualReset, initialState);
  table->unslotted.store(0, std::memory_order_relaxed);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  for (WaiterSlot& slot : table->slots) {
    pthread_mutex_init(&slot.lock, &attr);
    slot.counted.store(0, std::memory_order_relaxed);
  }
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

struct Event::Impl {
  Impl(std::unique_ptr<detail::NamedObject> object, std::unique_ptr<EventState> localState)
      : named(std::move(object)),
        local(std::move(localState)),
        hooks(local ? local.get() : &Table(*named)->state, named ? Table(*named) : nullptr) {}

  static NamedEventState* Table(const detail::NamedObject& object) {
    return static_cast<NamedEventState*>(object.Payload());
  }

  // Tells the linked descriptors (local events only) that the event changed.
  void KickLinks() {
    if (kickCount.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard guard(kickLock);
    for (int fd : kickFds) detail::Kick(fd);
  }

  std::unique_ptr<detail::NamedObject> named;
  std::unique_ptr<EventState> local;
  EventHooks hooks;
  // Descriptors linked to a local event (detail::LinkEvent).
  std::mutex kickLock;
  std::vector<int> kickFds;  // guarded by kickLock
  std::atomic<uint32_t> kickCount{0};
};

namespace detail {

struct EventAccess {
  static Event::Impl& Of(const Event& event) { return *event.impl_; }
};

namespace {

// A local event's link: its Set and Pulse write the descriptor themselves.
class LocalLink final : public EventLink {
 public:
  LocalLink(std::shared_ptr<Event> event, Event::Impl* impl, int kickFd)
      : event_(std::move(event)), impl_(impl), kickFd_(kickFd) {
    std::lock_guard guard(impl_->kickLock);
    impl_->kickFds.push_back(kickFd_);
    // Counted before the caller looks at the event: a Set that the caller
    // does not see finds the count and kicks.
    impl_->kickCount.fetch_add(1, std::memory_order_seq_cst);
  }
  ~LocalLink() override {
    std::lock_guard guard(impl_->kickLock);
    auto it = std::find(impl_->kickFds.begin(), impl_->kickFds.end(), kickFd_);
    if (it != impl_->kickFds.end()) impl_->kickFds.erase(it);
    impl_->kickCount.fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  std::shared_ptr<Event> event_;
  Event::Impl* impl_;
  int kickFd_;
};

}  // namespace

void Kick(int kickFd) {
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = write(kickFd, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

bool EventIsManualReset(const Event& event) {
  const Event::Impl& impl = EventAccess::Of(event);
  const EventState* state =
      impl.local ? impl.local.get() : static_cast<const EventState*>(impl.named->Payload());
  return state->manualReset != 0;
}

bool NamedEventFileId(const Event& event, dev_t* device, ino_t* inode) {
  const Event::Impl& impl = EventAccess::Of(event);
  struct stat st {};
  if (!impl.named || fstat(impl.named->FileDescriptor(), &st) != 0) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

std::unique_ptr<EventLink> LinkEvent(const std::shared_ptr<Event>& event, int kickFd) {
  Event::Impl& impl = EventAccess::Of(*event);
  if (impl.local) return std::make_unique<LocalLink>(event, &impl, kickFd);
  // The watcher counts itself as a waiter of the event for as long as it
  // watches, which would change what Pulse does to an auto-reset event.
  if (!EventIsManualReset(*event)) return nullptr;
  return WatchNamedEvent(event, kickFd);
}

}  // namespace detail

Event::Event(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Event::~Event() = default;

std::shared_ptr<Event> Event::CreateLocal(bool manualReset, bool initialState) {
  auto state = std::make_unique<EventState>();
  InitState(state.get(), manualReset, initialState);
  return std::make_shared<Event>(std::make_unique<Impl>(nullptr, std::move(state)));
}

std::shared_ptr<Event> Event::Create(std::string_view name, bool manualReset, bool initialState,
                                     uint32_t* error, ObjectAccess access) {
  bool created = false;
  auto object = detail::NamedObject::Create(
      name, detail::ObjectKind::kEvent, sizeof(NamedEventState),
      [&](void* payload) { InitNamedState(payload, manualReset, initialState); }, &created, error,
      access);
  if (!object) return nullptr;
  const uint32_t code = created ? kErrSuccess : kErrAlreadyExists;
  SetLastError(code);
  if (error != nullptr) *error = code;
  return std::make_shared<Event>(std::make_unique<Impl>(std::move(object), nullptr));
}

std::shared_ptr<Event> Event::Open(std::string_view name, uint32_t* error) {
  auto object =
      detail::NamedObject::Open(name, detail::ObjectKind::kEvent, sizeof(NamedEventState), error);
  if (!object) return nullptr;
  SetLastError(kErrSuccess);
  if (error != nullptr) *error = kErrSuccess;
  return std::make_shared<Event>(std::make_unique<Impl>(std::move(object), nullptr));
}

bool Event::Set() {
  impl_->hooks.Set();
  impl_->KickLinks();
  return true;
}

bool Event::Reset() {
  impl_->hooks.Reset();
  return true;
}

bool Event::Pulse() {
  impl_->hooks.Pulse();
  impl_->KickLinks();
  return true;
}

uint32_t Event::Wait(uint32_t timeoutMs) { return WaitOne(*this, timeoutMs); }

bool Event::IsSignaled() const { return impl_->hooks.IsSignaled(); }

const Waitable::WaitHooks& Event::Hooks() const { return impl_->hooks; }

}  // namespace rix::platform
