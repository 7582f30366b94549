// Named objects shared between processes: each test re-runs this binary as a
// child in a role and talks to it through named objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rix/platform/error.h"
#include "rix/platform/sync.h"
#include "rix/platform/thread.h"
#include "temp_root.h"

namespace rix::platform {
namespace {

using rix::testing::Child;
using rix::testing::ChildRoles;
using rix::testing::TempRoot;

constexpr uint32_t kLong = 20000;

// Opens the parent's manual-reset "ready" event, sets it, then blocks forever.
int SignalReadyAndBlock(const std::string& ready) {
  uint32_t error = 0;
  auto event = Event::Open(ready, &error);
  if (!event) return 10;
  event->Set();
  auto never = Event::CreateLocal(true, false);
  never->Wait(kInfinite);
  return 11;
}

const bool kRegistered = [] {
  // holds <name> (created signalled) until killed, with <threads> more
  // threads blocked beside the main one
  ChildRoles()["hold-event"] = [](const std::vector<std::string>& args) {
    uint32_t error = 0;
    auto held = Event::Create(args[0], true, true, &error);
    if (!held || error != kErrSuccess) return 2;
    auto never = Event::CreateLocal(true, false);
    std::vector<std::shared_ptr<Thread>> threads;
    for (int i = 0; i < std::atoi(args[2].c_str()); ++i) {
      threads.push_back(Thread::Start([never] { return never->Wait(kInfinite); }));
      if (!threads.back()) return 3;
    }
    return SignalReadyAndBlock(args[1]);
  };
  // waits on the parent's event; exit 0 when it was signalled in time
  ChildRoles()["wait-event"] = [](const std::vector<std::string>& args) {
    uint32_t error = 0;
    auto event = Event::Open(args[0], &error);
    auto ready = Event::Open(args[1], &error);
    if (!event || !ready) return 2;
    ready->Set();
    return event->Wait(kLong) == kWaitObject0 ? 0 : 3;
  };
  // sets the parent's event
  ChildRoles()["set-event"] = [](const std::vector<std::string>& args) {
    uint32_t error = 0;
    auto event = Event::Open(args[0], &error);
    return event && event->Set() ? 0 : 2;
  };
  // takes the named mutex twice and blocks holding it
  ChildRoles()["hold-mutex"] = [](const std::vector<std::string>& args) {
    uint32_t error = 0;
    auto mutex = NamedMutex::Open(args[0], &error);
    if (!mutex || mutex->Lock(kLong) != kWaitObject0 || mutex->Lock(0) != kWaitObject0) return 2;
    return SignalReadyAndBlock(args[1]);
  };
  // checks the parent's text in the shared memory and answers in it
  ChildRoles()["touch-shm"] = [](const std::vector<std::string>& args) {
    uint32_t error = 0;
    auto shm = SharedMemory::Open(args[0], 8192, &error);
    if (!shm) return 2;
    char* data = static_cast<char*>(shm->Data());
    if (std::strcmp(data, "from parent") != 0) return 3;
    std::strcpy(data + 4096, "from child");
    return 0;
  };
  // opens the parent's named objects; exit 0 when all opened, 5 when refused
  ChildRoles()["open-shared"] = [](const std::vector<std::string>& args) {
    uint32_t error = 0;
    auto shm = SharedMemory::Open(args[0], 0, &error);
    if (!shm) return error == kErrAccessDenied ? 5 : 2;
    auto mutex = NamedMutex::Open(args[1], &error);
    if (!mutex) return error == kErrAccessDenied ? 5 : 3;
    if (mutex->Lock(kLong) != kWaitObject0 || !mutex->Unlock()) return 4;
    static_cast<char*>(shm->Data())[0] = 'x';
    return 0;
  };
  // waits on the parent's auto-reset event in its main thread until killed
  ChildRoles()["wait-forever"] = [](const std::vector<std::string>& args) {
    uint32_t error = 0;
    auto event = Event::Open(args[0], &error);
    auto ready = Event::Open(args[1], &error);
    if (!event || !ready) return 2;
    ready->Set();
    event->Wait(kInfinite);
    return 3;
  };
  // calls exit() while another of its threads waits on the parent's event
  ChildRoles()["exit-while-waiting"] = [](const std::vector<std::string>& args) {
    uint32_t error = 0;
    auto event = Event::Open(args[0], &error);
    if (!event) return 2;
    auto waiter = Thread::Start([event] { return event->Wait(kInfinite); });
    if (!waiter || !rix::testing::WaitUntilSleeping(waiter->Id())) return 3;
    exit(0);
  };
  // holds <name> in static storage; a forked child of it leaves through exit()
  ChildRoles()["fork-exit"] = [](const std::vector<std::string>& args) {
    static std::shared_ptr<Event> held;
    uint32_t error = 0;
    held = Event::Create(args[0], true, false, &error);
    if (!held) return 2;
    const pid_t pid = fork();
    if (pid == 0) exit(0);  // static destructors close the inherited handle
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return 3;
    // Still ours: another handle opens the same object.
    auto again = Event::Open(args[0], &error);
    if (!again) return 4;
    again->Set();
    return held->IsSignaled() ? 0 : 5;
  };
  return true;
}();

class ProcessSyncTest : public ::testing::Test {
 protected:
  // A manual-reset event the child sets once it holds what it should.
  std::shared_ptr<Event> MakeReady() {
    uint32_t error = 0;
    auto ready = Event::Create("ready", true, false, &error);
    EXPECT_NE(ready, nullptr);
    return ready;
  }
  TempRoot root_;
};

// The name is free as soon as the killed holder has been reaped, also when
// the holder ran several threads (the kernel may then drop the holder's
// mapping of the object some time after the process is gone).
TEST_F(ProcessSyncTest, NameHeldByKilledProcessIsFreshAgain) {
  struct Case {
    bool openFirst;
    int threads;
  } cases[] = {{true, 0}, {false, 0}, {true, 8}, {false, 8}, {false, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.openFirst ? "open first" : "create first") + ", " +
                 std::to_string(c.threads) + " more threads");
    const bool openFirst = c.openFirst;
    auto ready = MakeReady();
    Child child("hold-event", {"held", "ready", std::to_string(c.threads)});
    ASSERT_EQ(ready->Wait(kLong), kWaitObject0);

    uint32_t error = 0;
    auto seen = Event::Open("held", &error);  // live while the child holds it
    ASSERT_NE(seen, nullptr);
    EXPECT_TRUE(seen->IsSignaled());
    seen.reset();

    EXPECT_EQ(child.Kill(), 128 + SIGKILL);
    if (openFirst) {
      EXPECT_EQ(Event::Open("held", &error), nullptr);
      EXPECT_EQ(error, kErrFileNotFound);
    }
    auto fresh = Event::Create("held", false, false, &error);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(error, kErrSuccess);
    EXPECT_FALSE(fresh->IsSignaled());  // not the dead child's signalled event
  }
}

TEST_F(ProcessSyncTest, SetWakesWaiterInAnotherProcess) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    auto ready = MakeReady();
    uint32_t error = 0;
    auto event = Event::Create("wake", manual, false, &error);
    ASSERT_NE(event, nullptr);
    Child child("wait-event", {"wake", "ready"});
    ASSERT_EQ(ready->Wait(kLong), kWaitObject0);
    event->Set();
    EXPECT_EQ(child.Wait(), 0);
  }
}

// A waiter whose process died is not a waiter: a Pulse with nobody alive
// waiting leaves an auto-reset event clear. Killed, and ended by exit() while
// one of its threads waited.
TEST_F(ProcessSyncTest, PulseIgnoresWaitersOfDeadProcesses) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "exit");
    uint32_t error = 0;
    auto event = Event::Create(killed ? "pk" : "pe", false, false, &error);
    ASSERT_NE(event, nullptr);
    if (killed) {
      auto ready = MakeReady();
      Child child("wait-forever", {"pk", "ready"});
      ASSERT_EQ(ready->Wait(kLong), kWaitObject0);
      ASSERT_TRUE(rix::testing::WaitUntilSleeping(child.pid(), 10000, child.pid()));
      EXPECT_EQ(child.Kill(), 128 + SIGKILL);
    } else {
      Child child("exit-while-waiting", {"pe"});
      ASSERT_EQ(child.Wait(), 0);
    }
    EXPECT_TRUE(event->Pulse());
    EXPECT_EQ(event->Wait(0), kWaitTimeout);
    // A live waiter is still released by a Pulse (bounded: pulse until it is).
    auto waiter = Thread::Start([event] { return event->Wait(kLong); });
    ASSERT_TRUE(rix::testing::WaitUntilSleeping(waiter->Id()));
    event->Pulse();
    ASSERT_EQ(waiter->Wait(kLong), kWaitObject0);
    EXPECT_EQ(waiter->ExitCode(), kWaitObject0);
    EXPECT_EQ(event->Wait(0), kWaitTimeout);
  }
}

// A forked child that drops its inherited copy of a handle leaves the name to
// the parent: in this process (the handle closed by hand) and in a process
// whose child leaves through exit() with the handle in static storage.
TEST_F(ProcessSyncTest, ForkedChildClosingHandleKeepsTheName) {
  uint32_t error = 0;
  auto event = Event::Create("forked", true, false, &error);
  ASSERT_NE(event, nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    event.reset();
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  auto opened = Event::Open("forked", &error);
  ASSERT_NE(opened, nullptr) << error;
  auto created = Event::Create("forked", true, false, &error);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(error, kErrAlreadyExists);
  created->Set();
  EXPECT_TRUE(event->IsSignaled());  // one object, not a second one

  Child child("fork-exit", {"static"});
  EXPECT_EQ(child.Wait(), 0);
  // The owner's own last close still takes the name with it.
  EXPECT_EQ(Event::Open("static", &error), nullptr);
  EXPECT_EQ(error, kErrFileNotFound);
}

TEST_F(ProcessSyncTest, SetInAnotherProcessEndsAWaitInPoll) {
  uint32_t error = 0;
  auto event = Event::Create("stop", true, false, &error);
  ASSERT_NE(event, nullptr);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  FdEventWait wait(event);
  auto waiter = Thread::Start([&] { return wait.Wait(fds[0], POLLIN, kLong); });
  ASSERT_TRUE(rix::testing::WaitUntilSleeping(waiter->Id()));
  Child child("set-event", {"stop"});
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(waiter->Wait(kLong), kWaitObject0);
  EXPECT_EQ(waiter->ExitCode(), kWaitObject0 + 1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ProcessSyncTest, MutexOfKilledOwnerIsAbandonedToNextLocker) {
  auto ready = MakeReady();
  uint32_t error = 0;
  auto mutex = NamedMutex::Create("owned", false, &error);
  ASSERT_NE(mutex, nullptr);
  Child child("hold-mutex", {"owned", "ready"});
  ASSERT_EQ(ready->Wait(kLong), kWaitObject0);
  EXPECT_EQ(mutex->Lock(0), kWaitTimeout);
  EXPECT_EQ(child.Kill(), 128 + SIGKILL);

  EXPECT_EQ(mutex->Lock(kLong), kWaitAbandoned0);  // and we own it now
  EXPECT_EQ(mutex->Lock(0), kWaitObject0);
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_FALSE(mutex->Unlock());
  // Consistent again: the next lock is an ordinary one.
  EXPECT_EQ(mutex->Lock(0), kWaitObject0);
  EXPECT_TRUE(mutex->Unlock());
}

TEST_F(ProcessSyncTest, SharedMemoryIsSharedWithChild) {
  uint32_t error = 0;
  auto shm = SharedMemory::Create("mem", 8192, &error);
  ASSERT_NE(shm, nullptr);
  std::strcpy(static_cast<char*>(shm->Data()), "from parent");
  Child child("touch-shm", {"mem"});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_STREQ(static_cast<char*>(shm->Data()) + 4096, "from child");
}

// Objects made for every account open from another user's process; objects
// kept to their owner do not.
TEST_F(ProcessSyncTest, AccessForEveryAccountReachesOtherUsers) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run a child under another uid";
  }
  chmod(root_.dir().c_str(), 0755);
  chmod(root_.runtime().c_str(), 01777);  // each account makes its namespace
  const struct Case {
    ObjectAccess access;
    int expected;
  } cases[] = {{ObjectAccess::kEveryone, 0}, {ObjectAccess::kOwner, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    uint32_t error = 0;
    const std::string tag = std::to_string(c.expected);
    auto shm = SharedMemory::Create("table" + tag, 8192, &error, c.access);
    auto mutex = NamedMutex::Create("guard" + tag, false, &error, c.access);
    ASSERT_TRUE(shm && mutex);
    Child child("open-shared", {"table" + tag, "guard" + tag}, 65534);
    EXPECT_EQ(child.Wait(), c.expected);
    EXPECT_EQ(static_cast<char*>(shm->Data())[0], c.expected == 0 ? 'x' : '\0');
  }
}

}  // namespace
}  // namespace rix::platform
