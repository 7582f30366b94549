/*
 * Turns rule text into Behaviour values. ParseServiceRule splits a rule at its first "=" and
 * passes the rest to ParseBehaviour, which calls itself for whatever follows a delay, so nested
 * delays form a chain through then. Bad text anywhere in the chain fails the whole rule.
 */
#include "mgmt_behaviour.h"

#include <cerrno>
#include <cstdlib>

namespace mgmt {
namespace {

// Digits only, so the signs and blanks strtoull would take are refused; out changes only on
// success.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > max) return false;
  out = value;
  return true;
}

}  // namespace

std::optional<Behaviour> ParseBehaviour(const std::string& text) {
  Behaviour b;
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  uint64_t number = 0;
  if (name == "echo" && colon == std::string::npos) {
    b.kind = Behaviour::Kind::kEcho;
  } else if (name == "hang" && colon == std::string::npos) {
    b.kind = Behaviour::Kind::kHang;
  } else if (name == "status") {
    const size_t second = rest.find(':');
    // "status:404:not:found" gives the code 404 and the body "not:found".
    if (!ParseNumber(rest.substr(0, second), 599, number) || number < 100) return std::nullopt;
    b.kind = Behaviour::Kind::kStatus;
    b.status = static_cast<int>(number);
    b.body = second == std::string::npos ? "" : rest.substr(second + 1);
  } else if (name == "size") {
    if (!ParseNumber(rest, 1ull << 36, number)) return std::nullopt;
    b.kind = Behaviour::Kind::kSize;
    b.size = number;
  } else if (name == "delay") {
    const size_t second = rest.find(':');
    if (!ParseNumber(rest.substr(0, second), 86400000, number)) return std::nullopt;
    b.kind = Behaviour::Kind::kDelay;
    b.delayMs = static_cast<uint32_t>(number);
    // "delay:500:status:503" parses "status:503" here. A delay always gets a then, which
    // MgmtServer::Answer dereferences unchecked.
    auto then = ParseBehaviour(second == std::string::npos ? "echo" : rest.substr(second + 1));
    if (!then) return std::nullopt;
    b.then = std::make_shared<Behaviour>(*then);
  } else {
    return std::nullopt;
  }
  return b;
}

bool ParseServiceRule(const std::string& text, std::string& id, Behaviour& behaviour) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  auto parsed = ParseBehaviour(text.substr(eq + 1));
  if (!parsed) return false;
  // Both outputs are set last, so a refused rule leaves them unchanged.
  id = text.substr(0, eq);
  behaviour = *parsed;
  return true;
}

}  // namespace mgmt
