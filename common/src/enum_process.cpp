#include "rix/common/enum_process.h"

#include "rix/platform/text.h"
#include "rix/platform/process.h"

namespace rix {

uint32_t CEnumProcess::FindProcessId(const std::wstring& name) {
  return platform::FindProcessByExeName(ToUtf8(name));
}

bool CEnumProcess::IsProcessRunning(const std::wstring& name) { return FindProcessId(name) != 0; }

}  // namespace rix
