// libnetprobe in network namespaces made and removed here: veth pairs, a
// gateway that answers ARP from a second namespace, one that never answers.
// Nothing outside these namespaces is touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netprobe_adapters.h"
#include "run_program.h"

// The tests build small networks with the ip tool and run the probe program inside them, so the
// library sees only the adapters a test created. Make creates a namespace, Ip configures it, and
// Probe turns the printed result line and text into an Answer. Where a namespace cannot be made,
// the test is skipped. TearDown deletes the namespaces that were made, and the virtual adapters in
// them go too.
extern "C" char** environ;

namespace {

// Output of a step that must end with exit code 0.
struct Output {
  bool ok = false;
  std::string text;
};

Output RunCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const rix_test::RunResult run = rix_test::RunProgram(argv, env);
  // A status of -1 is ruled out first, because it is not a wait status that the macros could take
  // apart.
  return {run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0, run.output};
}

struct Answer {
  // The start value 1 matches no result the tests expect, so an answer that was never filled in
  // cannot pass for a good one.
  int rc = 1;
  unsigned size = 0;
  std::string text;
};

// Network namespaces named after this process, removed at the end.
class Namespaces : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : m_made) RunCommand({"ip", "netns", "delete", name});
  }

  // Makes namespace `tag`; false (and the test skipped) where that is not possible.
  std::string Make(const std::string& tag) {
    // The process id keeps test programs running at the same time apart; within one test the tags
    // must differ.
    const std::string name = "rixnp" + std::to_string(getpid()) + tag;
    const Output made = RunCommand({"ip", "netns", "add", name});
    if (!made.ok) {
      m_skip = "network namespaces cannot be made here (needs root and iproute2): " + made.text;
      return {};
    }
    m_made.push_back(name);
    return name;
  }

  // Runs `ip -n <ns> args...`; the step must succeed.
  void Ip(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    const Output out = RunCommand(args);
    // After the inserted words, indexes 3 and 4 are the caller's first two, such as "link" and
    // "add", so at least two must be given. A failed assertion leaves only this method, which is
    // why the tests ask HasFatalFailure after their setup steps.
    ASSERT_TRUE(out.ok) << args[3] << " " << args[4] << ": " << out.text;
  }

  Answer Probe(const std::string& ns, const std::string& what, const std::string& mode,
               const std::string& adapter = {}) {
    std::vector<std::string> args{"ip", "netns", "exec", ns, NETPROBE_PROBE, what, mode};
    // An empty name is left out, and the probe then passes a null adapter.
    if (!adapter.empty()) args.push_back(adapter);
    const Output out = RunCommand(args);
    Answer answer;
    const size_t eol = out.text.find('\n');
    if (!out.ok || eol == std::string::npos ||
        std::sscanf(out.text.c_str(), "rc=%d size=%u", &answer.rc, &answer.size) != 2) {
      ADD_FAILURE() << "probe " << what << " failed: " << out.text;
      return answer;
    }
    // All that follows the first line is kept, since the text can contain newlines itself.
    answer.text = out.text.substr(eol + 1);
    return answer;
  }

  std::vector<std::string> m_made;
  std::string m_skip;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and that must be the
// test body.
#define MAKE_OR_SKIP(var, tag)       \
  const std::string var = Make(tag); \
  if (var.empty()) GTEST_SKIP() << m_skip

TEST_F(Namespaces, OneAdapterWithAnAnsweringGateway) {
  MAKE_OR_SKIP(host, "a");
  MAKE_OR_SKIP(router, "b");
  Ip(host, {"link", "add", "np0", "type", "veth", "peer", "name", "np1", "netns", router});
  Ip(host, {"link", "set", "np0", "address", "02:00:00:00:00:07"});
  Ip(router, {"link", "set", "np1", "address", "02:1a:2b:3c:4d:5e"});
  Ip(host, {"addr", "add", "10.77.1.2/24", "dev", "np0"});
  Ip(host, {"addr", "add", "10.77.9.2/16", "dev", "np0"});
  Ip(router, {"addr", "add", "10.77.1.1/24", "dev", "np1"});
  Ip(router, {"link", "set", "np1", "up"});
  Ip(host, {"link", "set", "np0", "up"});
  // The route comes last because the kernel accepts a gateway only when it can be reached through
  // an adapter that is up and has a matching address.
  Ip(host, {"route", "add", "default", "via", "10.77.1.1"});
  if (HasFatalFailure()) return;

  Answer a = Probe(host, "gateways", "auto");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, "10.77.1.1\t02:1A:2B:3C:4D:5E");

  a = Probe(host, "names", "auto");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, "np0");  // loopback is no adapter
  a = Probe(host, "addr", "auto", "np0");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, "10.77.1.2\t255.255.255.0\t10.77.9.2\t255.255.0.0");
  a = Probe(host, "info", "auto", "np0");
  EXPECT_EQ(a.rc, 0);
  // The six bytes of the address set above, followed by two zero bytes.
  EXPECT_EQ(a.text, "0200000000070000");

  // The size protocol on a text of 3 characters, and the unknown adapter.
  const struct {
    const char* what;
    const char* mode;
    const char* adapter;
    int rc;
    unsigned size;
  } cases[] = {
      {"names", "null", "", -21001, 4},     {"names", "0", "", -21001, 4},
      {"names", "3", "", -21001, 4},        {"names", "4", "", 0, 4},
      {"addr", "50", "nosuch", -21002, 50}, {"addr", "50", "np", -21002, 50},
      {"addr", "50", "NP0", -21002, 50},    {"info", "auto", "nosuch", -21002, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.mode + " " + c.adapter);
    a = Probe(host, c.what, c.mode, c.adapter);
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.size, c.size);
  }
  EXPECT_EQ(Probe(host, "names", "4").text, "np0");
  EXPECT_EQ(Probe(host, "info", "auto", "nosuch").text, "eeeeeeeeeeeeeeee");  // untouched
}

TEST_F(Namespaces, OnlyTheSecondAdapterHasAddresses) {
  MAKE_OR_SKIP(ns, "c");
  Ip(ns, {"link", "add", "x0", "type", "veth", "peer", "name", "x1"});
  if (HasFatalFailure()) return;
  const Answer names = Probe(ns, "names", "auto");
  const size_t tab = names.text.find('\t');
  ASSERT_NE(tab, std::string::npos) << names.text;
  // The address goes to whichever adapter is listed second, so the test does not depend on the
  // order in which the system lists the pair.
  const std::string second = names.text.substr(tab + 1);
  Ip(ns, {"addr", "add", "10.77.2.1/24", "dev", second});
  if (HasFatalFailure()) return;
  const Answer all = Probe(ns, "alladdr", "auto");
  EXPECT_EQ(all.rc, 0);
  // Adapters are separated by a newline, so the first one, without addresses, leaves an empty
  // line.
  EXPECT_EQ(all.text, "\n10.77.2.1\t255.255.255.0");
  EXPECT_EQ(Probe(ns, "gateways", "auto").text, "");
}

TEST_F(Namespaces, SilentGatewayLeavesItsFieldEmpty) {
  MAKE_OR_SKIP(ns, "d");
  Ip(ns, {"link", "add", "y0", "type", "veth", "peer", "name", "y1"});
  Ip(ns, {"addr", "add", "10.77.3.2/24", "dev", "y0"});
  Ip(ns, {"link", "set", "y0", "up"});
  Ip(ns, {"link", "set", "y1", "up"});
  Ip(ns, {"route", "add", "default", "via", "10.77.3.1", "dev", "y0"});
  if (HasFatalFailure()) return;
  const Answer a = Probe(ns, "gateways", "auto");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, "10.77.3.1\t");
}

TEST_F(Namespaces, NoAdapterGivesEmptyTexts) {
  MAKE_OR_SKIP(ns, "e");
  for (const char* what : {"names", "gateways", "alladdr"}) {
    SCOPED_TRACE(what);
    // Room for one character is just enough for the terminator of an empty text.
    const Answer a = Probe(ns, what, "1");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.text, "");
  }
}

// This needs no namespace and so runs without root. Digits are upper case, two to a byte, with the
// separator only between bytes.
TEST(HardwareAddress, Formatting) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* expected;
  } cases[] = {
      {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "00:1A:2B:3C:4D:5E"},
      {{0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, "FF:01:02:03:04:05"},  // at most 6
      {{0xab}, "AB"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netprobe::FormatHardwareAddress(c.bytes, ":"), c.expected);
  }
}

}  // namespace
