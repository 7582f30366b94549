// Shared pieces of the fault and security tests: the manager's end-to-end
// fixture (private roots, the log server writing to a file) with the test
// holding the listener's two events, the catalogue as `rixsdk list` reads it,
// and the update engine beside a private copy of the manager.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_test_support.h"

namespace rix::hardening {

using namespace rix::agent_test;

// Number of times `text` occurs in `in`.
inline size_t CountOf(const std::string& in, const std::string& text) {
  size_t count = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++count;
  return count;
}

// Every byte but letters, digits and "_" as %XX, as the page encodes.
inline std::string Encode(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The value of the first attribute `name` in a page.
inline std::string Attribute(const std::string& page, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t at = page.find(key);
  if (at == std::string::npos) return {};
  const size_t begin = at + key.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

class HardeningTest : public AgentTest {
 protected:
  void SetUp() override {
    // Short fixed waits: the endpoints' thread-end wait, the plug-in
    // de-initialisation wait.
    setenv("RIX_KIPC_TEST_WAIT_MS", "500", 1);
    setenv("RIX_TEST_PLUGIN_DEINIT_WAIT_MS", "500", 1);
    AgentTest::SetUp();
  }
  void TearDown() override {
    agent_.reset();
    events_.reset();
    AgentTest::TearDown();
  }

  // The manager as the listener starts it, the test holding the two events.
  void StartAgent(const std::string& program = "") {
    if (!events_) events_ = std::make_unique<ListenerEvents>();
    agent_ = std::make_unique<Child>(
        std::vector<std::string>{program.empty() ? Bin("rixagent") : program});
    ASSERT_TRUE(WaitAvailable()) << Log();
  }
  // The terminate event, then the ready event that lets the main thread wait
  // for it: the manager stops in order and exits 0.
  int StopAgent() {
    events_->terminateEvent->Set();
    events_->readyEvent->Set();
    const int code = agent_->Wait(120000);
    agent_.reset();
    events_->terminateEvent->Reset();
    events_->readyEvent->Reset();
    return code;
  }

  std::vector<std::string> RegisterArgv(const std::string& id, const std::string& dll) const {
    return {Bin("rixsdk"), "register",
            "--id",        id,
            "--dll",       dll,
            "--ui",        "/bin/true",
            "--cmd",       "show",
            "--uninstall", "/bin/true",
            "--resources", EchoDir() + "/librixecho_res.so"};
  }
  // The service ids of the catalogue, read as `rixsdk list` reads it.
  std::set<std::string> CatalogueIds() {
    auto list = Sdk({"list", "--json"});
    std::set<std::string> ids;
    const std::string key = "{\"id\":\"";
    for (size_t at = list.output.find(key); at != std::string::npos;
         at = list.output.find(key, at + 1)) {
      const size_t begin = at + key.size();
      ids.insert(list.output.substr(begin, list.output.find('"', begin) - begin));
    }
    return ids;
  }
  uint32_t RixNum() {
    uint32_t value = 0xFFFFFFFF;
    ReadDword(kRegRixKey, kValRixNum, &value);
    return value;
  }
  std::string MarkerFile() const { return root_.dir() + "/patch-agent-ran"; }

  // A private copy of the manager with the update engine beside it, and a
  // package of component 77 signed with a fresh key, published below
  // `<root>/srv`. Its patch agent only leaves a marker. Gives the manager.
  std::string PrepareUpdate() {
    const std::string manager = PrivateManagerWithEngine();
    const std::string pkg = root_.dir() + "/pkg";
    fs::create_directories(pkg + "/bin");
    WriteText(pkg + "/bin/patch_agent", "#!/bin/sh\necho ran > '" + MarkerFile() + "'\n");
    EXPECT_EQ(0, PublishComponent77(pkg));
    return manager;
  }
  static constexpr const char* kInstallCommand =
      "Cmd=DoInstall&SvcID=svc.update&SLID=77&Platform=1&Language=1&Version=1.0";

  std::unique_ptr<ListenerEvents> events_;
  std::unique_ptr<Child> agent_;
};

}  // namespace rix::hardening
