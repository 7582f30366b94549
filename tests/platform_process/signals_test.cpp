// Termination signals handed to a function on the platform's own thread.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "temp_dir.h"

namespace rix::platform {
namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (up to 30 s) until the file holds `count` lines or the process ended.
std::vector<std::string> AwaitLines(const std::string& path, size_t count, Process& process) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> lines = Lines(path);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline &&
         process.Wait(0) == kWaitTimeout) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = Lines(path);
  }
  return lines;
}

TEST(TerminationSignalsTest, OnSignalHandsEachSignalToItsThreadUntilTheObjectGoes) {
  rix::testing::TempDir dir;
  const std::string file = dir / "signals.txt";
  uint32_t error = 0;
  auto child = Process::Spawn(rix::testing::ChildArgv("on-signal", {file}), {}, &error);
  ASSERT_NE(child, nullptr) << error;

  // The SIGTERM that was pending before the handler was set comes first.
  std::vector<std::string> expected = {"15 other", "second 87", "ready"};
  EXPECT_EQ(AwaitLines(file, expected.size(), *child), expected);
  for (const auto& [signo, text] : {std::pair{SIGHUP, "1 other"}, std::pair{SIGTERM, "15 other"},
                                    std::pair{SIGINT, "2 other"}}) {
    ASSERT_EQ(kill(static_cast<pid_t>(child->Pid()), signo), 0);
    expected.push_back(text);
    std::vector<std::string> lines = AwaitLines(file, expected.size(), *child);
    lines.resize(std::min(lines.size(), expected.size()));  // "joined" may follow SIGINT's
    EXPECT_EQ(lines, expected);
  }
  ASSERT_EQ(child->Wait(30000), kWaitObject0);
  EXPECT_EQ(child->ExitCode(), 0u);
  expected.push_back("joined");
  EXPECT_EQ(Lines(file), expected);
}

}  // namespace
}  // namespace rix::platform
