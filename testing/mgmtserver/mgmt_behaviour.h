// What the management server stand-in answers to a dispatcher call, per service id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mgmt {

// One behaviour, parsed from its text form:
//   echo                 200, the request body as the reply
//   status:CODE[:BODY]   CODE with BODY (may be empty; the rest of the text)
//   size:N               200 with N bytes ("0123456789" repeated)
//   delay:MS[:THEN]      waits MS milliseconds, then THEN (default echo)
//   hang                 never answers (until the server stops)
struct Behaviour {
  enum class Kind { kEcho, kStatus, kSize, kDelay, kHang };
  Kind kind = Kind::kEcho;
  int status = 200;
  std::string body;
  uint64_t size = 0;
  uint32_t delayMs = 0;
  std::shared_ptr<Behaviour> then;
};

std::optional<Behaviour> ParseBehaviour(const std::string& text);

// "ID=BEHAVIOUR": the id is everything before the first "=".
bool ParseServiceRule(const std::string& text, std::string& id, Behaviour& behaviour);

struct Behaviours {
  std::map<std::string, Behaviour> byId;
  Behaviour fallback;  // for ids without a rule
  const Behaviour& For(const std::string& id) const {
    auto it = byId.find(id);
    return it != byId.end() ? it->second : fallback;
  }
};

}  // namespace mgmt
