/*
 * Checks events, mutexes, shared memory, descriptor waits and threads inside a single process,
 * with a second thread or a second handle playing the other party. Tests of a sleeping waiter
 * share one pattern: start a thread that waits, confirm through WaitUntilSleeping that it is
 * blocked, signal, then read the wait's result from the thread's exit code. Skipping the middle
 * step would let a signal pass before the wait began. The blocking waits are bounded, so a lost
 * wake-up shows as a failed expectation and not as a hang. Named objects live under the root that
 * the fixture's TempRoot provides.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rix/platform/error.h"
#include "rix/platform/sync.h"
#include "rix/platform/thread.h"
#include "temp_root.h"

namespace rix::platform {
namespace {

using rix::testing::TempRoot;
using rix::testing::WaitUntilSleeping;

class SyncTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, so the tests can reuse short names such as
  // "x" and "stop".
  TempRoot root_;
};

// ---- Event state machine, local and named ----

struct EventCase {
  const char* name;
  bool manualReset;
  bool initial;
  // The letters are applied from left to right before the first poll.
  const char* ops;              // S = Set, R = Reset, P = Pulse (no waiters)
  // One entry per poll: an auto-reset event needs two to show that the first wait consumed the
  // signal.
  std::vector<uint32_t> polls;  // results of successive Wait(0)
};

// The signal is a flag and not a counter. With "SS" on an auto-reset event the first poll returns
// kWaitObject0 and the second already times out, although Set was called twice.
const EventCase kEventCases[] = {
    {"auto initial consumed once", false, true, "", {kWaitObject0, kWaitTimeout}},
    {"manual initial stays", true, true, "", {kWaitObject0, kWaitObject0}},
    {"auto set", false, false, "S", {kWaitObject0, kWaitTimeout}},
    {"manual set", true, false, "S", {kWaitObject0, kWaitObject0}},
    {"set twice is one signal", false, false, "SS", {kWaitObject0, kWaitTimeout}},
    {"set then reset", true, false, "SR", {kWaitTimeout}},
    {"auto pulse without waiters", false, false, "P", {kWaitTimeout}},
    {"manual pulse clears", true, true, "P", {kWaitTimeout}},
    {"auto pulse clears", false, true, "P", {kWaitTimeout}},
    {"not signalled", true, false, "", {kWaitTimeout}},
};

TEST_F(SyncTest, EventStateMachine) {
  // Numbers the named events, so that each case creates a new object with its own initial state.
  int n = 0;
  for (const auto& c : kEventCases) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (named ? " (named)" : " (local)"));
      // Starts as a non-success value, so the check below proves that Create wrote the result.
      uint32_t error = 1;
      auto event = named
                       ? Event::Create("ev" + std::to_string(n++), c.manualReset, c.initial, &error)
                       : Event::CreateLocal(c.manualReset, c.initial);
      ASSERT_NE(event, nullptr);
      if (named) {
        EXPECT_EQ(error, kErrSuccess);
      }
      // No thread waits during these steps, so P can only clear the event, whatever its mode or
      // earlier state.
      for (const char* op = c.ops; *op != '\0'; ++op) {
        const bool ok = *op == 'S' ? event->Set() : *op == 'R' ? event->Reset() : event->Pulse();
        EXPECT_TRUE(ok) << *op;
      }
      for (uint32_t expected : c.polls) EXPECT_EQ(event->Wait(0), expected);
    }
  }
}

TEST_F(SyncTest, EventWaitTimesOut) {
  auto event = Event::CreateLocal(false, false);
  EXPECT_EQ(event->Wait(30), kWaitTimeout);
}

// Starts a thread that waits on `event` and waits until it sleeps in the kernel.
std::shared_ptr<Thread> StartBlockedWaiter(const std::shared_ptr<Event>& event) {
  // The result of the wait becomes the thread's exit code, where a time-out can be told apart from
  // a release.
  auto thread = Thread::Start([event] { return event->Wait(20000); });
  EXPECT_NE(thread, nullptr);
  // Without this, a Pulse or a Set followed by Reset could be over before the thread waits, and it
  // would miss it.
  EXPECT_TRUE(WaitUntilSleeping(thread->Id()));
  return thread;
}

// The waiter's own wait succeeded (not merely ended by its time-out).
::testing::AssertionResult Released(const std::shared_ptr<Thread>& waiter) {
  // This limit exceeds the 20000 of the waiter's own wait, so a waiter that was missed normally
  // ends by itself and is reported by its result below.
  if (waiter->Wait(30000) != kWaitObject0) return ::testing::AssertionFailure() << "still waiting";
  if (waiter->ExitCode() != kWaitObject0) {
    return ::testing::AssertionFailure() << "wait ended with " << waiter->ExitCode();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(SyncTest, SetThenResetReleasesWaitingManualWaiter) {
  uint32_t error = 0;
  auto named = Event::Create("setreset", true, false, &error);
  ASSERT_NE(named, nullptr);
  for (const auto& event : {Event::CreateLocal(true, false), named}) {
    // Whether the waiter runs between Set and Reset depends on scheduling, so the sequence is
    // repeated. The release has to hold even when the event is clear again by the time the thread
    // wakes.
    for (int trial = 0; trial < 50; ++trial) {
      auto waiter = StartBlockedWaiter(event);
      event->Set();
      event->Reset();
      ASSERT_TRUE(Released(waiter)) << "trial " << trial;
    }
  }
}

TEST_F(SyncTest, PulseReleasesCurrentWaitersOnly) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    auto event = Event::CreateLocal(manual, false);
    auto first = StartBlockedWaiter(event);
    auto second = StartBlockedWaiter(event);
    // Both threads are known to be asleep here, so both count as current waiters.
    event->Pulse();
    if (manual) {
      EXPECT_TRUE(Released(first));
      EXPECT_TRUE(Released(second));
    } else {
      // Exactly one is released; a Set releases the other.
      Waitable* both[] = {first.get(), second.get()};
      // Waiting on the thread handles tells which waiter was let go: the index is that of the
      // thread that ended.
      const uint32_t one = WaitAny(both, 20000);
      ASSERT_LT(one, 2u);
      // The thread that was not chosen must still be running, or the pulse released more than one.
      EXPECT_EQ((one == 0 ? second : first)->Wait(0), kWaitTimeout);
      EXPECT_EQ((one == 0 ? first : second)->ExitCode(), kWaitObject0);
      event->Set();
      EXPECT_TRUE(Released(one == 0 ? second : first));
    }
    // The event is left clear in both modes: the pulse does not persist, and the Set of the
    // auto-reset branch was used up by the second waiter.
    EXPECT_FALSE(event->IsSignaled());
  }
}

TEST_F(SyncTest, AutoResetSetReleasesOneWaiterAtATime) {
  uint32_t error = 0;
  // A named event is used here, while the pulse test covers local ones.
  auto event = Event::Create("autoone", false, false, &error);
  auto first = StartBlockedWaiter(event);
  auto second = StartBlockedWaiter(event);
  event->Set();
  Waitable* both[] = {first.get(), second.get()};
  const uint32_t one = WaitAny(both, 20000);
  ASSERT_LT(one, 2u);
  // Bound to the waiter that was not released, whichever of the two won.
  auto& other = one == 0 ? second : first;
  EXPECT_EQ((one == 0 ? first : second)->ExitCode(), kWaitObject0);
  EXPECT_EQ(other->Wait(0), kWaitTimeout);
  // The first Set was spent on one waiter, so the second needs a signal of its own.
  event->Set();
  EXPECT_TRUE(Released(other));
  EXPECT_FALSE(event->IsSignaled());
}

// ---- Names ----

TEST_F(SyncTest, CreateOpensExistingAndOpenFindsOnlyLiveNames) {
  uint32_t error = 0;
  // Nothing has this name yet, and Open must not create it; the error arrives both in the out
  // parameter and in GetLastError.
  EXPECT_EQ(Event::Open("named", &error), nullptr);
  EXPECT_EQ(error, kErrFileNotFound);
  EXPECT_EQ(GetLastError(), kErrFileNotFound);

  auto first = Event::Create("named", true, false, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(error, kErrSuccess);
  // The existing event comes back with its own mode and state.
  auto second = Event::Create("named", false, true, &error);
  ASSERT_NE(second, nullptr);
  // Here a non-null handle comes with a non-zero error, so callers cannot take the error alone as
  // a sign of failure.
  EXPECT_EQ(error, kErrAlreadyExists);
  EXPECT_EQ(GetLastError(), kErrAlreadyExists);
  // The initial state true passed to the second Create was ignored, because the event already
  // existed.
  EXPECT_FALSE(second->IsSignaled());
  second->Set();
  // Set went through one handle and the wait through another: both refer to one state.
  EXPECT_EQ(first->Wait(0), kWaitObject0);
  EXPECT_EQ(first->Wait(0), kWaitObject0);  // still manual reset

  auto opened = Event::Open("named", &error);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(error, kErrSuccess);

  // The name lives as long as any handle does, so all three have to go before Open can fail.
  first.reset();
  second.reset();
  opened.reset();
  EXPECT_EQ(Event::Open("named", &error), nullptr);
  EXPECT_EQ(error, kErrFileNotFound);
  // The last close removes the file (the namespace keeps only its lock file).
  for (const auto& entry : std::filesystem::directory_iterator(RuntimeDir())) {
    EXPECT_EQ(entry.path().filename(), ".lock");
  }
}

TEST_F(SyncTest, NamePrefixesAndSlashes) {
  uint32_t error = 0;
  auto plain = Event::Create("Same", true, false, &error);
  ASSERT_NE(plain, nullptr);
  // The prefix is not part of the name, and its letter case does not matter: each alias must reach
  // the event created as plain "Same".
  for (const char* alias : {"Global\\Same", "Local\\Same", "global\\Same"}) {
    SCOPED_TRACE(alias);
    auto other = Event::Open(alias, &error);
    ASSERT_NE(other, nullptr);
    other->Set();
    EXPECT_TRUE(plain->IsSignaled());
    // Cleared again so that the next alias has to prove its own Set.
    plain->Reset();
  }
  // A slash is a character of the name, not a directory.
  auto slashed = Event::Create("a/../b", true, false, &error);
  ASSERT_NE(slashed, nullptr);
  // If the slash were escaped without also escaping the percent sign, this name would reach the
  // event created above.
  EXPECT_EQ(Event::Open("a%2F..%2Fb", &error), nullptr);  // escaping is one-to-one
  for (const auto& entry : std::filesystem::directory_iterator(RuntimeDir())) {
    // A slash taken as a path separator would have left a directory here.
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(SyncTest, BadNamesAreRefused) {
  struct Case {
    std::string name;
    uint32_t error;
  };
  const Case cases[] = {{"", kErrInvalidName},
                        {"..", kErrInvalidName},
                        {".", kErrInvalidName},
                        {"Global\\..", kErrInvalidName},
                        {std::string("a\0b", 3), kErrInvalidName},
                        {std::string(300, 'x'), kErrFilenameExcedRange}};
  for (const auto& c : cases) {
    // Shortens the trace, as one of the names has 300 characters.
    SCOPED_TRACE(c.name.substr(0, 20));
    uint32_t error = 0;
    EXPECT_EQ(Event::Create(c.name, true, false, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(SyncTest, OneNamespaceForAllKinds) {
  uint32_t error = 0;
  auto event = Event::Create("shared-name", true, false, &error);
  ASSERT_NE(event, nullptr);
  // The name is held by an event, so another kind is refused as an invalid handle. It is neither
  // created beside the event nor reported as missing.
  EXPECT_EQ(NamedMutex::Create("shared-name", false, &error), nullptr);
  EXPECT_EQ(error, kErrInvalidHandle);
  EXPECT_EQ(SharedMemory::Open("shared-name", 0, &error), nullptr);
  EXPECT_EQ(error, kErrInvalidHandle);
}

// A namespace folder planted for this account by another one: root puts it
// aside (never entering it) and makes its own; another account refuses it.
TEST_F(SyncTest, APlantedNamespaceIsReplacedOrRefused) {
  ASSERT_EQ(mkdir(root_.runtime().c_str(), 01777), 0);
  // The mode given to mkdir is reduced by the umask, so chmod sets the exact bits that the test
  // depends on.
  ASSERT_EQ(chmod(root_.runtime().c_str(), 01777), 0);
  // The folder of an account is named by its effective user id.
  const std::string mine = root_.runtime() + "/" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
  ASSERT_EQ(chmod(mine.c_str(), 0777), 0);  // writable by all: not this account's own
  uint32_t error = 0;
  auto event = Event::Create("x", true, false, &error);
  if (geteuid() != 0) {
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(error, kErrAccessDenied);
    return;
  }
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(RuntimeDir(), mine);
  struct stat st {};
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the new folder must have exactly mode 0755
  // and none of the planted one's bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  bool putAside = false;
  for (const auto& entry : std::filesystem::directory_iterator(root_.runtime())) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    putAside |= entry.path().filename().string().rfind(".refused-", 0) == 0;
  }
  EXPECT_TRUE(putAside);
}

TEST_F(SyncTest, UnsafeRootIsRefused) {
  ASSERT_EQ(mkdir(root_.runtime().c_str(), 0700), 0);
  // Writable by everyone and without the sticky bit, so others could rename or remove entries in
  // it. The root in the test above has the sticky bit.
  ASSERT_EQ(chmod(root_.runtime().c_str(), 0777), 0);
  uint32_t error = 0;
  EXPECT_EQ(Event::Create("x", true, false, &error), nullptr);
  EXPECT_EQ(error, kErrAccessDenied);
}

// ---- Mutex ----

TEST_F(SyncTest, MutexIsRecursiveAndOwned) {
  uint32_t error = 0;
  // Creating with initial ownership counts as the first lock and the Lock below as the second, so
  // two Unlocks succeed further down and a third fails.
  auto mutex = NamedMutex::Create("mtx", true, &error);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(error, kErrSuccess);
  EXPECT_EQ(mutex->Lock(0), kWaitObject0);  // recursive on top of the initial ownership

  // Ownership belongs to a thread and not to a handle: this thread uses the same object, yet can
  // neither take nor release the mutex. The checks run inside it because the result depends on the
  // calling thread.
  auto other = Thread::Start([mutex] {
    const uint32_t lock = mutex->Lock(0);
    const bool unlocked = mutex->Unlock();
    return lock == kWaitTimeout && !unlocked && GetLastError() == kErrNotOwner ? 0u : 1u;
  });
  ASSERT_EQ(other->Wait(20000), kWaitObject0);
  EXPECT_EQ(other->ExitCode(), 0u);

  // An existing mutex is never taken by Create, whatever initialOwner says.
  auto again = Thread::Start([] {
    uint32_t err = 0;
    auto m = NamedMutex::Create("mtx", true, &err);
    // The null test comes first, since Lock may be called only on a created object. A time-out
    // here shows that the main thread still owns the mutex.
    return m != nullptr && err == kErrAlreadyExists && m->Lock(0) == kWaitTimeout ? 0u : 1u;
  });
  ASSERT_EQ(again->Wait(20000), kWaitObject0);
  EXPECT_EQ(again->ExitCode(), 0u);

  EXPECT_TRUE(mutex->Unlock());
  EXPECT_TRUE(mutex->Unlock());
  // The count is back to zero, so this thread no longer owns the mutex and gets the same error as
  // a stranger.
  EXPECT_FALSE(mutex->Unlock());
  EXPECT_EQ(GetLastError(), kErrNotOwner);

  // Confirms that the mutex is really free for others after the matching Unlocks.
  auto later = Thread::Start(
      [mutex] { return mutex->Lock(20000) == kWaitObject0 && mutex->Unlock() ? 0u : 1u; });
  ASSERT_EQ(later->Wait(20000), kWaitObject0);
  EXPECT_EQ(later->ExitCode(), 0u);
}

TEST_F(SyncTest, MutexLockTimesOut) {
  uint32_t error = 0;
  auto mutex = NamedMutex::Create("busy", true, &error);
  // The owner keeps the mutex throughout, so the wait of 30 has to run out in the other thread.
  auto other = Thread::Start([mutex] { return mutex->Lock(30); });
  ASSERT_EQ(other->Wait(20000), kWaitObject0);
  EXPECT_EQ(other->ExitCode(), kWaitTimeout);
  // Shows that the timed-out attempt did not disturb the ownership held here.
  EXPECT_TRUE(mutex->Unlock());
}

// ---- Shared memory ----

TEST_F(SyncTest, SharedMemoryIsZeroFilledAndShared) {
  uint32_t error = 0;
  auto first = SharedMemory::Create("table", 8192, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(error, kErrSuccess);
  ASSERT_EQ(first->Size(), 8192u);
  const auto* bytes = static_cast<const unsigned char*>(first->Data());
  EXPECT_TRUE(std::all_of(bytes, bytes + 8192, [](unsigned char b) { return b == 0; }));

  auto second = SharedMemory::Create("table", 8192, &error);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(error, kErrAlreadyExists);
  // Six bytes include the terminating zero, so the comparison through the other mapping reads a
  // complete string.
  std::memcpy(second->Data(), "hello", 6);
  EXPECT_STREQ(static_cast<const char*>(first->Data()), "hello");

  // A size of 0 asks for the object at its existing size.
  auto whole = SharedMemory::Open("table", 0, &error);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->Size(), 8192u);
  // One byte more than the object holds: a request beyond its size is refused and does not enlarge
  // it.
  EXPECT_EQ(SharedMemory::Open("table", 8193, &error), nullptr);
  EXPECT_EQ(error, kErrInvalidParameter);
  EXPECT_EQ(SharedMemory::Open("none", 8192, &error), nullptr);
  EXPECT_EQ(error, kErrFileNotFound);
}

// ---- WaitAny ----

TEST_F(SyncTest, WaitAnyPicksLowestSignalledIndex) {
  auto a = Event::CreateLocal(false, false);
  auto b = Event::CreateLocal(false, true);
  auto c = Event::CreateLocal(false, true);
  Waitable* objects[] = {a.get(), b.get(), c.get()};
  // The first event is clear, and of the two signalled ones the lower index is chosen.
  EXPECT_EQ(WaitAny(objects, 0), kWaitObject0 + 1);
  // Only the winner's signal was taken.
  EXPECT_TRUE(c->IsSignaled());
  // The first wait consumed the signal of b, so c is next; after that nothing is left and the last
  // wait times out.
  EXPECT_EQ(WaitAny(objects, 0), kWaitObject0 + 2);
  EXPECT_EQ(WaitAny(objects, 30), kWaitTimeout);
}

TEST_F(SyncTest, WaitAnyWakesOnLaterSignal) {
  uint32_t error = 0;
  auto stop = Event::Create("stop", true, false, &error);
  auto work = Event::CreateLocal(false, false);
  // The lambda owns copies of both event handles, since the array inside it holds only raw
  // pointers.
  auto waiter = Thread::Start([stop, work] {
    Waitable* objects[] = {stop.get(), work.get()};
    return WaitAny(objects, 20000);
  });
  ASSERT_TRUE(WaitUntilSleeping(waiter->Id()));
  work->Set();
  ASSERT_EQ(waiter->Wait(20000), kWaitObject0);
  EXPECT_EQ(waiter->ExitCode(), kWaitObject0 + 1);
  // The successful wait took the auto-reset signal with it.
  EXPECT_FALSE(work->IsSignaled());
}

TEST_F(SyncTest, WaitAnyRejectsBadArguments) {
  auto e = Event::CreateLocal(true, true);
  // A wait accepts 1 to 64 objects, so 65 is the first count that is too large. The same event may
  // appear repeatedly, as the accepted call with 64 entries shows.
  std::vector<Waitable*> many(65, e.get());
  EXPECT_EQ(WaitAny(std::span<Waitable* const>(many.data(), 0), 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), kErrInvalidParameter);
  EXPECT_EQ(WaitAny(many, 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), kErrInvalidParameter);
  many.resize(64);
  EXPECT_EQ(WaitAny(many, 0), kWaitObject0);
}

TEST_F(SyncTest, WaitAnySeesThreadEnd) {
  auto release = Event::CreateLocal(true, false);
  auto stop = Event::CreateLocal(true, false);
  auto worker = Thread::Start([release] { return release->Wait(20000) == kWaitObject0 ? 7u : 1u; });
  ASSERT_NE(worker, nullptr);
  // 259 is the value a running thread reports as its exit code, so it does not by itself prove an
  // end.
  EXPECT_EQ(worker->ExitCode(), 259u);  // still active
  Waitable* objects[] = {stop.get(), worker.get()};
  EXPECT_EQ(WaitAny(objects, 0), kWaitTimeout);
  // The worker ends only after this, so the poll above is certain to find it running.
  release->Set();
  EXPECT_EQ(WaitAny(objects, 20000), kWaitObject0 + 1);
  EXPECT_TRUE(worker->Finished());
  EXPECT_EQ(worker->ExitCode(), 7u);
}

// Owns both ends of a pipe and closes them together. Each Write adds one byte and each Drain
// removes one, so the calls have to be paired for the reader to become idle again.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  void Write() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
  void Drain() {
    char c;
    EXPECT_EQ(read(fds_[0], &c, 1), 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(SyncTest, FdWaitableFollowsReadiness) {
  Pipe pipe;
  // The waitable refers to the pipe's descriptor, and its later declaration means it is destroyed
  // before the pipe closes.
  auto readable = FdWaitable::Create(pipe.reader(), POLLIN);
  ASSERT_NE(readable, nullptr);
  auto stop = Event::CreateLocal(true, false);
  Waitable* objects[] = {stop.get(), readable.get()};
  EXPECT_EQ(WaitAny(objects, 0), kWaitTimeout);
  EXPECT_EQ(WaitAny(objects, 30), kWaitTimeout);

  // Data written while a waiter sleeps wakes it; several rounds re-arm the bridge.
  for (int round = 0; round < 20; ++round) {
    // The array is captured by reference, so each round waits for its thread to end before going
    // on.
    auto waiter = Thread::Start([&objects] { return WaitAny(objects, 20000); });
    ASSERT_TRUE(WaitUntilSleeping(waiter->Id()));
    pipe.Write();
    ASSERT_EQ(waiter->Wait(20000), kWaitObject0) << round;
    EXPECT_EQ(waiter->ExitCode(), kWaitObject0 + 1) << round;
    EXPECT_EQ(WaitAny(objects, 0), kWaitObject0 + 1);  // level: stays ready until read
    // Without reading the byte, the next round's wait would return at once and never sleep.
    pipe.Drain();
  }
  EXPECT_EQ(WaitAny(objects, 0), kWaitTimeout);

  // The stop event still interrupts a wait on an idle descriptor.
  auto waiter = Thread::Start([&objects] { return WaitAny(objects, 20000); });
  ASSERT_TRUE(WaitUntilSleeping(waiter->Id()));
  stop->Set();
  ASSERT_EQ(waiter->Wait(20000), kWaitObject0);
  EXPECT_EQ(waiter->ExitCode(), kWaitObject0);
}

TEST_F(SyncTest, TwoFdWaitablesOnOneDescriptor) {
  Pipe pipe;
  auto first = FdWaitable::Create(pipe.reader(), POLLIN);
  auto second = FdWaitable::Create(pipe.reader(), POLLIN);
  auto a = Thread::Start([&] { return WaitOne(*first, 20000); });
  auto b = Thread::Start([&] { return WaitOne(*second, 20000); });
  ASSERT_TRUE(WaitUntilSleeping(a->Id()));
  ASSERT_TRUE(WaitUntilSleeping(b->Id()));
  // One byte has to wake both waiters: neither wait reads it, so the descriptor stays readable for
  // the other.
  pipe.Write();
  EXPECT_EQ(a->Wait(20000), kWaitObject0);
  EXPECT_EQ(b->Wait(20000), kWaitObject0);
  EXPECT_EQ(a->ExitCode(), kWaitObject0);
  EXPECT_EQ(b->ExitCode(), kWaitObject0);
}

TEST_F(SyncTest, FdWaitableOnClosedDescriptorFails) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // With the only writer closed, the read end is at end of file, and this has to end the wait too.
  close(fds[1]);
  auto hup = FdWaitable::Create(fds[0], POLLIN);
  EXPECT_EQ(WaitOne(*hup, 20000), kWaitObject0);  // end of file counts as readable
  // The waitable is dropped while its descriptor is still open.
  hup.reset();
  close(fds[0]);
  // The number now names no open descriptor. Create is still expected to hand back an object, and
  // the failure appears at the wait.
  auto gone = FdWaitable::Create(fds[0], POLLIN);
  EXPECT_EQ(WaitOne(*gone, 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), kErrInvalidHandle);
}

TEST_F(SyncTest, ARemovedRuntimeRootIsMadeAgain) {
  uint32_t error = 0;
  ASSERT_NE(Event::Create("before", true, false, &error), nullptr);
  // Removes the directory behind the library's back; the next Create has to build it again and not
  // rely on an earlier success.
  std::filesystem::remove_all(getenv("RIX_RUNTIME_DIR"));
  auto after = Event::Create("after", true, false, &error);
  ASSERT_NE(after, nullptr) << error;
  EXPECT_EQ(error, kErrSuccess);
}

// ---- FdEventWait: a descriptor and an event, waited for in poll() ----

struct FdEventCase {
  const char* name;
  // Chooses between an event with a name, which the test sets through a second handle, and a local
  // one set through the same handle.
  bool named;
  bool manualReset;
};

// Local events kick the wait themselves, named manual-reset ones through the
// watcher thread, named auto-reset ones through WaitAny.
const FdEventCase kFdEventCases[] = {
    {"local manual", false, true},
    {"local auto", false, false},
    {"named manual", true, true},
    {"named auto", true, false},
};

TEST_F(SyncTest, FdEventWaitSeesTheDescriptorAndTheEvent) {
  int n = 0;
  for (const auto& c : kFdEventCases) {
    SCOPED_TRACE(c.name);
    uint32_t error = 0;
    const std::string name = "fdev" + std::to_string(n++);
    auto event = c.named ? Event::Create(name, c.manualReset, false, &error)
                         : Event::CreateLocal(c.manualReset, false);
    ASSERT_NE(event, nullptr);
    // Named events are set through another handle, as another process would.
    auto setter = c.named ? Event::Open(name, &error) : event;
    ASSERT_NE(setter, nullptr);
    Pipe pipe;
    // One wait object serves all the rounds below, so the later ones run on whatever the first one
    // set up.
    FdEventWait wait(event);
    EXPECT_EQ(wait.Wait(pipe.reader(), POLLIN, 30), kWaitTimeout);

    // Rounds of sleeping waits: the link made by the first one lasts.
    for (int round = 0; round < 5; ++round) {
      auto waiter = Thread::Start([&] { return wait.Wait(pipe.reader(), POLLIN, 20000); });
      ASSERT_TRUE(WaitUntilSleeping(waiter->Id()));
      // A pulse of a manual-reset event leaves it unsignalled: no reason to stop.
      if (c.manualReset) setter->Pulse();
      // If the pulse had ended the wait, the result would be the event's index; the descriptor's
      // kWaitObject0 shows that it did not.
      pipe.Write();
      ASSERT_EQ(waiter->Wait(20000), kWaitObject0) << round;
      EXPECT_EQ(waiter->ExitCode(), kWaitObject0) << round;
      pipe.Drain();
    }

    // A set ends a sleeping wait and is looked at, not taken.
    auto waiter = Thread::Start([&] { return wait.Wait(pipe.reader(), POLLIN, 20000); });
    ASSERT_TRUE(WaitUntilSleeping(waiter->Id()));
    setter->Set();
    ASSERT_EQ(waiter->Wait(20000), kWaitObject0);
    EXPECT_EQ(waiter->ExitCode(), kWaitObject0 + 1);
    // This holds for the auto-reset cases too, where an ordinary wait would have cleared the
    // event.
    EXPECT_TRUE(event->IsSignaled());
    pipe.Write();  // the event is looked at first
    // Both are ready now and the event wins, so a pending stop is noticed even while data keeps
    // arriving.
    EXPECT_EQ(wait.Wait(pipe.reader(), POLLIN, 0), kWaitObject0 + 1);
  }
}

TEST_F(SyncTest, NamedEventIsGoneWithItsLastHandleAfterALinkedWait) {
  uint32_t error = 0;
  {
    auto event = Event::Create("linked", true, false, &error);
    ASSERT_NE(event, nullptr);
    Pipe pipe;
    FdEventWait wait(event);
    auto waiter = Thread::Start([&] { return wait.Wait(pipe.reader(), POLLIN, 20000); });
    ASSERT_TRUE(WaitUntilSleeping(waiter->Id()));
    event->Set();
    // The thread uses the wait and the pipe by reference, so it has to end before this block
    // destroys them.
    ASSERT_EQ(waiter->Wait(20000), kWaitObject0);
  }
  // Nothing (the watcher included) still holds it: the name is free at once.
  auto again = Event::Create("linked", true, false, &error);
  ASSERT_NE(again, nullptr);
  // kErrAlreadyExists here would mean that some handle had outlived the block.
  EXPECT_EQ(error, kErrSuccess);
  EXPECT_FALSE(again->IsSignaled());
}

TEST_F(SyncTest, FdEventWaitWithoutEventOrOnAClosedDescriptor) {
  Pipe pipe;
  // With no event the wait depends on the descriptor and the time-out alone.
  FdEventWait plain(nullptr);
  EXPECT_EQ(plain.Wait(pipe.reader(), POLLIN, 20), kWaitTimeout);
  pipe.Write();
  EXPECT_EQ(plain.Wait(pipe.reader(), POLLIN, 20000), kWaitObject0);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  close(fds[1]);
  FdEventWait linked(Event::CreateLocal(true, false));
  // A closed descriptor must be reported as a failure, and not be waited on until the time-out.
  EXPECT_EQ(linked.Wait(fds[0], POLLIN, 20000), kWaitFailed);
  EXPECT_EQ(GetLastError(), kErrInvalidHandle);
}

// ---- Threads ----

TEST_F(SyncTest, ThreadReportsIdAndDetachLetsItRunOn) {
  auto release = Event::CreateLocal(true, false);
  auto done = Event::CreateLocal(true, false);
  // The thread holds its own references to both events, as it may still be running when the test's
  // handles go away.
  auto thread = Thread::Start([release, done] {
    release->Wait(20000);
    done->Set();
    return 0u;
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->Id(), 0u);
  EXPECT_FALSE(thread->IsCurrent());
  EXPECT_FALSE(thread->Finished());
  thread->Detach();
  thread.reset();  // no join after Detach
  // Set only after the handle is gone, so the thread is certain to have outlived it.
  release->Set();
  EXPECT_EQ(done->Wait(20000), kWaitObject0);
}

TEST_F(SyncTest, ThreadMayDropItsOwnLastHandle) {
  // A shared slot lets the thread reach its own handle, which does not exist until Start has
  // returned.
  auto slot = std::make_shared<std::shared_ptr<Thread>>();
  auto ready = Event::CreateLocal(true, false);
  auto dropped = Event::CreateLocal(true, false);
  auto thread = Thread::Start([slot, ready, dropped] {
    // Holds the thread back until the slot is filled and the test's own handle is dropped.
    ready->Wait(20000);
    const bool current = (*slot)->IsCurrent();
    slot->reset();  // the destructor runs on the thread itself
    dropped->Set();
    return current ? 0u : 1u;
  });
  *slot = thread;
  // Leaves the slot as the last owner, so the reset inside the thread is what destroys the object.
  thread.reset();
  ready->Set();
  // A destructor that tried to join its own thread would not get as far as setting this event.
  EXPECT_EQ(dropped->Wait(20000), kWaitObject0);
}

}  // namespace
}  // namespace rix::platform
