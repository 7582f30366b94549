#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

class EventHooks final : public Waitable::WaitHooks {
 public:
  EventHooks(EventState* state, bool processShared) : state_(state), shared_(processShared) {}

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

  void BeginWait() const override { state_->waiters.fetch_add(1, std::memory_order_seq_cst); }
  void EndWait() const override { state_->waiters.fetch_sub(1, std::memory_order_seq_cst); }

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
    } else if (state_->waiters.load(std::memory_order_seq_cst) != 0) {
      Set();  // one waiter takes it
    } else {
      Reset();
    }
  }
  bool IsSignaled() const { return (state_->word.load(std::memory_order_acquire) & 1u) != 0; }

 private:
  EventState* state_;
  bool shared_;
};

void InitState(void* where, bool manualReset, bool initialState) {
  auto* state = new (where) EventState;
  state->word.store(initialState ? 1u : 0u, std::memory_order_relaxed);
  state->waiters.store(0, std::memory_order_relaxed);
  state->manualReset = manualReset ? 1u : 0u;
}

}  // namespace

struct Event::Impl {
  Impl(std::unique_ptr<detail::NamedObject> object, std::unique_ptr<EventState> localState)
      : named(std::move(object)),
        local(std::move(localState)),
        hooks(local ? local.get() : static_cast<EventState*>(named->Payload()), named != nullptr) {}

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
      name, detail::ObjectKind::kEvent, sizeof(EventState),
      [&](void* payload) { InitState(payload, manualReset, initialState); }, &created, error,
      access);
  if (!object) return nullptr;
  const uint32_t code = created ? kErrSuccess : kErrAlreadyExists;
  SetLastError(code);
  if (error != nullptr) *error = code;
  return std::make_shared<Event>(std::make_unique<Impl>(std::move(object), nullptr));
}

std::shared_ptr<Event> Event::Open(std::string_view name, uint32_t* error) {
  auto object =
      detail::NamedObject::Open(name, detail::ObjectKind::kEvent, sizeof(EventState), error);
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
