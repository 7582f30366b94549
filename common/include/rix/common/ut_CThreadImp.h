// Worker threads, events and locks for the programs, with the operating-system
// objects hidden behind implementation classes.
//
// Failures are thrown as UTIL::CException (file, line, code, description).
//
// Thread contract:
//  - CThread: Start, Wait, Terminate and IsCreated may be called from any
//    thread; the thread handle is guarded inside the implementation, and the
//    thread's own end-of-run bookkeeping never touches the CThread or its
//    implementation object (only state it shares with them).
//  - CEvent: every operation from any thread.
//  - CCriticalSection: recursive for the owning thread.
//
// Terminate cannot kill a thread on this platform (there is no safe way): it
// abandons it instead. The thread is detached and keeps running; the object
// reads as not created at once and may be started again. Whatever the
// abandoned Run still touches must be kept alive by Run itself (shared
// ownership), since the CThread may be destroyed while it runs.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace UTIL {

class CException : public std::exception {
 public:
  CException(const wchar_t* file, int line, int code, const wchar_t* description);
  ~CException() override;
  // The description of the standard exception, which this class leaves unset.
  const char* what() const noexcept override;
  virtual std::wstring GetFile() const;
  virtual int GetLine() const;
  virtual int GetErrorCode() const;
  virtual std::wstring GetDescription() const;

 private:
  std::wstring m_file;
  int m_line;
  int m_code;
  std::wstring m_description;
};

class CEventImp;

// An event, unnamed (name nullptr) or named machine-wide; a named event that
// exists already is opened as it is. Created not signalled.
class CEvent {
 public:
  CEvent(const wchar_t* name, bool manualReset);
  virtual ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  virtual void Set();
  virtual void Reset();
  virtual void Pulse();
  // Returns when signalled; 0 or less waits without limit; a time-out throws
  // with code 258 and an empty description.
  virtual void Wait(int timeoutMs);
  virtual bool IsValid();

 private:
  CEventImp* m_pImp;
};

class CThreadImp;

// A worker thread: subclasses supply Run, whose result is the exit code.
// Start returns once the thread runs, possibly just before it enters Run. The
// base destructor waits for the thread, but only after the subclass is gone:
// a subclass ends its thread (Wait, or Terminate after a bounded Wait) in its
// own destructor.
class CThread {
 public:
  CThread();
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Returns once the new thread runs (Run may already be executing).
  virtual void Start();
  // Waits for the thread to end; 0 or less waits without limit. Returns at
  // once when no thread is held.
  virtual void Wait(int timeoutMs);
  // Abandons the thread (see the header comment); throws when none is held.
  virtual void Terminate();
  virtual int Run() = 0;
  virtual bool IsCreated();

 private:
  CThreadImp* m_pImp;
};

class CCriticalSectionImp;

class CCriticalSection {
 public:
  CCriticalSection();
  virtual ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  // False when the section could not be created or entered; never throws.
  virtual bool Lock();
  virtual void Unlock();

 private:
  CCriticalSectionImp* m_pImp;
};

// Locks on construction; unlocks on destruction only when the lock was obtained.
class CAutoEnterCriticalSection {
 public:
  explicit CAutoEnterCriticalSection(CCriticalSection* section);
  explicit CAutoEnterCriticalSection(CCriticalSection& section)
      : CAutoEnterCriticalSection(&section) {}
  virtual ~CAutoEnterCriticalSection();
  CAutoEnterCriticalSection(const CAutoEnterCriticalSection&) = delete;
  CAutoEnterCriticalSection& operator=(const CAutoEnterCriticalSection&) = delete;

 private:
  bool m_bEntered;
  CCriticalSection* m_pSection;
};

}  // namespace UTIL
