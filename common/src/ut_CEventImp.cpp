#include <new>

#include "rix/platform/text.h"
#include "rix/common/ut_CThreadImp.h"
#include "rix/platform/error.h"
#include "rix/platform/sync.h"

namespace UTIL {

namespace platform = rix::platform;

namespace {
constexpr const wchar_t* kFile = L"ut_CEventImp.cpp";
}  // namespace

// Owns the event handle; created not signalled.
class CEventImp {
 public:
  CEventImp(const wchar_t* name, bool manualReset) {
    if (name == nullptr) {
      // No error code comes back on this path, so m_createError keeps kErrInvalidHandle.
      m_hEvent = platform::Event::CreateLocal(manualReset, false);
      return;
    }
    uint32_t error = 0;
    m_hEvent = platform::Event::Create(rix::ToUtf8(name), manualReset, false, &error);
    m_createError = error;
  }
  virtual ~CEventImp() = default;

  std::shared_ptr<platform::Event> m_hEvent;
  uint32_t m_createError = platform::kErrInvalidHandle;  // why m_hEvent is missing
};

// Running out of memory is swallowed here, so callers learn of it from IsValid, not from an
// exception.
CEvent::CEvent(const wchar_t* name, bool manualReset) : m_pImp(nullptr) {
  try {
    m_pImp = new CEventImp(name, manualReset);
  } catch (const std::bad_alloc&) {
  }
}

CEvent::~CEvent() { delete m_pImp; }

namespace {

[[noreturn]] void ThrowNoHandle(int line, uint32_t createError) {
  throw CException(kFile, line, static_cast<int>(createError), L"");
}

}  // namespace

void CEvent::Set() {
  if (m_pImp == nullptr) return;
  if (!m_pImp->m_hEvent) ThrowNoHandle(__LINE__, m_pImp->m_createError);
  if (!m_pImp->m_hEvent->Set()) {
    throw CException(kFile, __LINE__, static_cast<int>(platform::GetLastError()), L"");
  }
}

void CEvent::Reset() {
  if (m_pImp == nullptr) return;
  if (!m_pImp->m_hEvent) ThrowNoHandle(__LINE__, m_pImp->m_createError);
  if (!m_pImp->m_hEvent->Reset()) {
    throw CException(kFile, __LINE__, static_cast<int>(platform::GetLastError()), L"");
  }
}

void CEvent::Pulse() {
  if (m_pImp == nullptr) return;
  if (!m_pImp->m_hEvent) ThrowNoHandle(__LINE__, m_pImp->m_createError);
  if (!m_pImp->m_hEvent->Pulse()) {
    throw CException(kFile, __LINE__, static_cast<int>(platform::GetLastError()), L"");
  }
}

void CEvent::Wait(int timeoutMs) {
  if (m_pImp == nullptr) return;
  if (!m_pImp->m_hEvent) ThrowNoHandle(__LINE__, m_pImp->m_createError);
  // Zero and negative values wait without limit; 250 waits at most 250 ms and then throws.
  const uint32_t result = m_pImp->m_hEvent->Wait(timeoutMs <= 0 ? platform::kInfinite
                                                                : static_cast<uint32_t>(timeoutMs));
  if (result == platform::kWaitObject0) return;
  // A time-out (258) or a failed wait: the wait result is the code.
  throw CException(kFile, __LINE__, static_cast<int>(result), L"");
}

bool CEvent::IsValid() { return m_pImp != nullptr && m_pImp->m_hEvent != nullptr; }

}  // namespace UTIL
