// Finding a running process by the file name of its executable.
//
// Thread contract: stateless; any thread may call it at any time.
#pragma once

#include <cstdint>
#include <string>

namespace rix {

class CEnumProcess {
 public:
  CEnumProcess() = default;
  virtual ~CEnumProcess() = default;

  // Id of the running process whose executable file name is `name`, without
  // regard to ASCII case; a ".exe" on either side is ignored ("KvListen.exe"
  // finds a program file named kvlisten). Of several, the one started first.
  // 0 when none runs.
  uint32_t FindProcessId(const std::wstring& name);
  // Whether FindProcessId(name) finds one.
  virtual bool IsProcessRunning(const std::wstring& name);
};

}  // namespace rix
