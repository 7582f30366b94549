#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "rix/common/ut_CThreadImp.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/sync.h"

namespace {

using rix::platform::Event;
using rix::platform::kWaitObject0;

class TempRootEnv {
 public:
  TempRootEnv() {
    char pattern[] = "/tmp/rix-util-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("RIX_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("RIX_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
  }
  ~TempRootEnv() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

// Runs until released; everything Run touches is shared-owned, so the thread
// may outlive the object (abandoned by Terminate).
class Worker : public UTIL::CThread {
 public:
  struct Shared {
    std::shared_ptr<Event> release = Event::CreateLocal(true, false);
    std::shared_ptr<Event> entered = Event::CreateLocal(false, false);  // one Set per Run
    std::shared_ptr<Event> allEnded = Event::CreateLocal(true, false);  // finished reached target
    std::atomic<int> runs{0};
    std::atomic<int> finished{0};
    std::atomic<int> target{1};
  };
  explicit Worker(std::shared_ptr<Shared> shared, int result = 5)
      : shared_(std::move(shared)), result_(result) {}
  ~Worker() override = default;
  int Run() override {
    auto shared = shared_;  // keeps the state alive past this object
    const int result = result_;
    shared->runs.fetch_add(1);
    shared->entered->Set();
    shared->release->Wait(rix::platform::kInfinite);
    if (shared->finished.fetch_add(1) + 1 >= shared->target.load()) shared->allEnded->Set();
    return result;
  }

 private:
  std::shared_ptr<Shared> shared_;
  int result_;
};

template <typename F>
UTIL::CException CatchUtil(F&& f) {
  try {
    f();
  } catch (const UTIL::CException& e) {
    return e;
  }
  ADD_FAILURE() << "no UTIL::CException thrown";
  return UTIL::CException(L"", 0, -1, L"");
}

TEST(CException, CarriesItsFieldsAndLeavesTheStandardTextUnset) {
  UTIL::CException e(L"ut_CThreadImp.cpp", 42, 258, L"text");
  EXPECT_EQ(e.GetFile(), L"ut_CThreadImp.cpp");
  EXPECT_EQ(e.GetLine(), 42);
  EXPECT_EQ(e.GetErrorCode(), 258);
  EXPECT_EQ(e.GetDescription(), L"text");
  EXPECT_STREQ(static_cast<const std::exception&>(e).what(), "Unknown exception");
}

TEST(CThread, StartWaitAndRestart) {
  auto shared = std::make_shared<Worker::Shared>();
  Worker worker(shared);
  EXPECT_FALSE(worker.IsCreated());
  worker.Wait(100);  // nothing held: returns at once

  worker.Start();
  EXPECT_TRUE(worker.IsCreated());
  auto again = CatchUtil([&] { worker.Start(); });
  EXPECT_EQ(again.GetErrorCode(), 0);
  EXPECT_EQ(again.GetDescription(), L"The thread had already been created");
  EXPECT_EQ(again.GetFile(), L"ut_CThreadImp.cpp");
  EXPECT_GT(again.GetLine(), 0);

  auto timeout = CatchUtil([&] { worker.Wait(20); });
  EXPECT_EQ(timeout.GetErrorCode(), 258);
  EXPECT_EQ(timeout.GetDescription(), L"Timeout occurred when waiting for thread to end");

  // 0 and negative time-outs wait without limit.
  for (int timeoutMs : {0, -1}) {
    SCOPED_TRACE(timeoutMs);
    if (!worker.IsCreated()) worker.Start();
    shared->release->Set();
    worker.Wait(timeoutMs);
    EXPECT_FALSE(worker.IsCreated());
    worker.Wait(timeoutMs);  // already ended: at once, no throw
    shared->release->Reset();
  }
  EXPECT_EQ(shared->finished.load(), 2);
}

TEST(CThread, TerminateWithoutThreadThrows) {
  auto shared = std::make_shared<Worker::Shared>();
  Worker worker(shared);
  auto e = CatchUtil([&] { worker.Terminate(); });
  EXPECT_EQ(e.GetDescription(), L"The thread could not be terminated successfully");
  EXPECT_NE(e.GetErrorCode(), 0);
}

TEST(CThread, TerminateAbandonsTheThread) {
  auto shared = std::make_shared<Worker::Shared>();
  shared->target = 2;
  {
    Worker worker(shared);
    worker.Start();
    ASSERT_EQ(shared->entered->Wait(20000), kWaitObject0);
    worker.Terminate();
    EXPECT_FALSE(worker.IsCreated());
    // The object may run again while the abandoned thread still runs.
    worker.Start();
    EXPECT_TRUE(worker.IsCreated());
    ASSERT_EQ(shared->entered->Wait(20000), kWaitObject0);
    worker.Terminate();
  }  // destroyed while both threads still run
  EXPECT_EQ(shared->finished.load(), 0);
  shared->release->Set();
  // Abandoned threads end on their own, touching only what they share.
  ASSERT_EQ(shared->allEnded->Wait(20000), kWaitObject0);
  EXPECT_EQ(shared->finished.load(), 2);
}

// Wait, Terminate, IsCreated and the next Start race with the ending thread,
// which forgets its own handle (run under the sanitizers: no use after close,
// nothing leaked).
TEST(CThread, HandleRacesWithTheEndingThread) {
  class Quick : public UTIL::CThread {
   public:
    ~Quick() override { Wait(0); }
    int Run() override { return 1; }
  };
  Quick quick;
  for (int i = 0; i < 300; ++i) {
    quick.Start();
    switch (i % 3) {
      case 0:
        quick.Wait(0);
        break;
      case 1:
        try {
          quick.Terminate();
        } catch (const UTIL::CException&) {
          // it had ended already
        }
        break;
      case 2: {
        // No wait: the next Start comes as soon as the thread let go of its handle.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (quick.IsCreated() && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
        break;
      }
    }
    ASSERT_FALSE(quick.IsCreated()) << i;
  }
}

TEST(CThread, DestructorWaitsForTheThread) {
  auto shared = std::make_shared<Worker::Shared>();
  auto worker = std::make_unique<Worker>(shared);
  worker->Start();
  ASSERT_EQ(shared->entered->Wait(20000), kWaitObject0);
  shared->release->Set();
  worker.reset();
  EXPECT_EQ(shared->finished.load(), 1);
}

TEST(CEvent, WaitTimesOutWithCode258) {
  TempRootEnv env;
  UTIL::CEvent event(nullptr, false);
  ASSERT_TRUE(event.IsValid());
  auto e = CatchUtil([&] { event.Wait(10); });
  EXPECT_EQ(e.GetErrorCode(), 258);
  EXPECT_EQ(e.GetDescription(), L"");
  EXPECT_EQ(e.GetFile(), L"ut_CEventImp.cpp");
  event.Set();
  event.Wait(10);  // auto reset: consumed
  EXPECT_EQ(CatchUtil([&] { event.Wait(10); }).GetErrorCode(), 258);
}

// Runs `wait` on a thread of its own; true once that thread sleeps inside it
// (bounded), false when the wait returned first.
class BlockedWaiter {
 public:
  explicit BlockedWaiter(std::function<void()> wait)
      : thread_([this, wait = std::move(wait)] {
          tid_.store(rix::platform::CurrentThreadId());
          try {
            wait();
          } catch (const UTIL::CException& e) {
            code_ = e.GetErrorCode();
          }
          done_.store(true);
        }) {}
  ~BlockedWaiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool Sleeps() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done_.load() && std::chrono::steady_clock::now() < limit) {
      const uint32_t tid = tid_.load();
      if (tid != 0) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto pos = stat.rfind(')');
        if (pos != std::string::npos && pos + 2 < stat.size() && stat[pos + 2] == 'S') {
          return !done_.load();
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  // The exception code the wait threw, 0 when it returned.
  int Join() {
    thread_.join();
    return code_;
  }

 private:
  std::atomic<uint32_t> tid_{0};
  std::atomic<bool> done_{false};
  int code_ = 0;
  std::thread thread_;
};

// A wait of 0 or less is a wait without limit, not a poll: it blocks until
// the event is set or the thread ends, and then returns without throwing.
TEST(CEventAndCThread, ZeroOrNegativeWaitsBlockUntilSignalled) {
  for (int timeoutMs : {0, -5}) {
    SCOPED_TRACE(timeoutMs);
    UTIL::CEvent event(nullptr, true);
    {
      BlockedWaiter waiter([&] { event.Wait(timeoutMs); });
      EXPECT_TRUE(waiter.Sleeps());
      event.Set();
      EXPECT_EQ(waiter.Join(), 0);
    }

    auto shared = std::make_shared<Worker::Shared>();
    Worker worker(shared);
    worker.Start();
    ASSERT_EQ(shared->entered->Wait(20000), kWaitObject0);
    {
      BlockedWaiter waiter([&] { worker.Wait(timeoutMs); });
      EXPECT_TRUE(waiter.Sleeps());
      EXPECT_TRUE(worker.IsCreated());
      shared->release->Set();
      EXPECT_EQ(waiter.Join(), 0);
    }
    EXPECT_FALSE(worker.IsCreated());
    EXPECT_EQ(shared->finished.load(), 1);
  }
}

TEST(CEvent, NamedEventsShareStateAndBadNamesAreInvalid) {
  TempRootEnv env;
  UTIL::CEvent first(L"Global\\RIX_TEST_EVENT", true);
  UTIL::CEvent second(L"RIX_TEST_EVENT", false);  // opens the existing manual-reset event
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  second.Set();
  first.Wait(1000);
  first.Wait(1000);
  second.Reset();
  EXPECT_EQ(CatchUtil([&] { first.Wait(10); }).GetErrorCode(), 258);
  second.Pulse();
  EXPECT_EQ(CatchUtil([&] { first.Wait(10); }).GetErrorCode(), 258);

  UTIL::CEvent bad(L"..", true);
  EXPECT_FALSE(bad.IsValid());
  auto e = CatchUtil([&] { bad.Set(); });
  EXPECT_EQ(e.GetErrorCode(), static_cast<int>(rix::platform::kErrInvalidName));
  EXPECT_EQ(e.GetDescription(), L"");
}

TEST(CCriticalSection, IsRecursive) {
  UTIL::CCriticalSection section;
  ASSERT_TRUE(section.Lock());
  {
    UTIL::CAutoEnterCriticalSection inner(section);
    UTIL::CAutoEnterCriticalSection again(&section);
  }
  section.Unlock();
}

TEST(CAutoEnterCriticalSection, UnlocksOnlyWhatItLocked) {
  struct Counting : UTIL::CCriticalSection {
    bool lockResult = true;
    int unlocks = 0;
    bool Lock() override { return lockResult && UTIL::CCriticalSection::Lock(); }
    void Unlock() override {
      ++unlocks;
      UTIL::CCriticalSection::Unlock();
    }
  };
  for (bool lockResult : {true, false}) {
    SCOPED_TRACE(lockResult);
    Counting section;
    section.lockResult = lockResult;
    { UTIL::CAutoEnterCriticalSection guard(section); }
    EXPECT_EQ(section.unlocks, lockResult ? 1 : 0);
  }
}

}  // namespace
