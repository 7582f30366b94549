// The send queue: order, refusal after shutdown, drain and abandonment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "rix/kipc/send_queue.h"

namespace rix::kipc {
namespace {

std::atomic<int> g_alive{0};

// An entry that counts its living instances, so a leak or a double release shows.
struct Item {
  explicit Item(int v) : value(v) { ++g_alive; }
  ~Item() { --g_alive; }
  int value;
};

// A gate the work function waits at until the test opens it.
struct Gate {
  void Open() {
    std::lock_guard g(lock);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return open; });
  }
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
};

class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { g_alive = 0; }
  std::vector<int> Seen() {
    std::lock_guard g(lock_);
    return seen_;
  }
  void Record(int v) {
    std::lock_guard g(lock_);
    seen_.push_back(v);
  }
  std::mutex lock_;
  std::vector<int> seen_;
};

TEST_F(SendQueueTest, DeliversInOrderAndDrainsBeforeStopping) {
  auto gate = std::make_shared<Gate>();
  {
    SendQueue<Item> queue("test");
    queue.Start(1, [this, gate](uint32_t, std::unique_ptr<Item> item) {
      gate->Pass();
      Record(item->value);
    });
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(queue.Post(0, std::make_unique<Item>(i)), 0);
    gate->Open();
    EXPECT_EQ(queue.Shutdown(10000), 0);
    EXPECT_EQ(Seen(), (std::vector<int>{1, 2, 3}));
  }
  EXPECT_EQ(g_alive, 0);
}

TEST_F(SendQueueTest, PostAfterShutdownIsRefusedAndTheItemReleased) {
  SendQueue<Item> queue("test");
  queue.Start(1, [this](uint32_t, std::unique_ptr<Item> item) { Record(item->value); });
  EXPECT_EQ(queue.Shutdown(1000), 0);
  EXPECT_EQ(queue.Post(0, std::make_unique<Item>(7)), SendQueue<Item>::kRefused);
  EXPECT_EQ(g_alive, 0);
  EXPECT_TRUE(Seen().empty());
}

TEST_F(SendQueueTest, AWorkerThatDoesNotEndInTimeIsAbandonedAndLeftoversReleased) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    SendQueue<Item> queue("test");
    queue.Start(1, [gate, started](uint32_t, std::unique_ptr<Item>) {
      *started = true;
      gate->Pass();
    });
    ASSERT_EQ(queue.Post(0, std::make_unique<Item>(1)), 0);
    ASSERT_EQ(queue.Post(0, std::make_unique<Item>(2)), 0);
    // The first entry blocks the worker; the second is never taken.
    EXPECT_EQ(queue.Shutdown(200), SendQueue<Item>::kTimedOut);
    EXPECT_TRUE(*started);
    EXPECT_EQ(g_alive, 1);  // only the entry the stuck worker holds
  }
  gate->Open();  // the abandoned worker finishes on its own
  for (int i = 0; i < 2000 && g_alive != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(g_alive, 0);
}

}  // namespace
}  // namespace rix::kipc
