/*
 * Provides a recursive lock hidden behind a pointer, and a scope guard for it. The guard remembers
 * whether Lock succeeded and unlocks only then, so a null section or a failed lock leaves nothing
 * to release. Each successful Lock needs one Unlock on the same thread.
 */
#include <mutex>
#include <new>
#include <system_error>

#include "rix/common/ut_CThreadImp.h"

namespace UTIL {

// Owns the operating-system lock: recursive for the owning thread.
class CCriticalSectionImp {
 public:
  virtual ~CCriticalSectionImp() = default;
  virtual bool Lock() {
    try {
      m_section.lock();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  virtual void Unlock() { m_section.unlock(); }

 private:
  std::recursive_mutex m_section;
};

// If the allocation fails, m_pImp stays null; Lock then returns false and Unlock does nothing.
CCriticalSection::CCriticalSection() : m_pImp(new (std::nothrow) CCriticalSectionImp()) {}

CCriticalSection::~CCriticalSection() { delete m_pImp; }

bool CCriticalSection::Lock() { return m_pImp != nullptr && m_pImp->Lock(); }

void CCriticalSection::Unlock() {
  if (m_pImp != nullptr) m_pImp->Unlock();
}

CAutoEnterCriticalSection::CAutoEnterCriticalSection(CCriticalSection* section)
    : m_bEntered(section != nullptr && section->Lock()), m_pSection(section) {}

CAutoEnterCriticalSection::~CAutoEnterCriticalSection() {
  if (m_bEntered) m_pSection->Unlock();
}

}  // namespace UTIL
