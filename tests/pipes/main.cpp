// Test program of the pipe transport. With "--child ROLE ..." it plays a
// client process for the multi-process tests instead of running the tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pipe_test_data.h"
#include "rix/common/pipe_Server.h"
#include "rix/platform/text.h"

namespace {

// send RUNTIME PIPE BYTES: writes one message and exits 0.
// partial RUNTIME PIPE BYTES: writes the bytes of an unfinished message and
// dies by SIGKILL without closing.
int RunChild(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string role = argv[2];
  setenv("RIX_RUNTIME_DIR", argv[3], 1);
  const std::wstring pipe = rix::FromUtf8(argv[4]);
  const std::vector<uint8_t> data = rix::testing::Pattern(std::strtoul(argv[5], nullptr, 10));
  rix::CPipeClient client;
  if (!client.Open(pipe)) return 3;
  uint32_t length = static_cast<uint32_t>(data.size());
  if (!client.Write(data.data(), &length) || length != data.size()) return 4;
  if (role == "partial") raise(SIGKILL);
  client.Close();
  return role == "send" ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
