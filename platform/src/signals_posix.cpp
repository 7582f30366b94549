// Termination signals through a signalfd, seen by WaitAny as an FdWaitable;
// OnSignal's thread waits on it and on a stop event.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "rix/platform/error.h"
#include "rix/platform/signals.h"
#include "rix/platform/thread.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {

struct TerminationSignals::Impl {
  UniqueFd fd;
  sigset_t blocked{};
  sigset_t previous{};
  std::shared_ptr<FdWaitable> waitable;
  // OnSignal's thread and what stops it.
  std::shared_ptr<Thread> handlerThread;
  std::shared_ptr<Event> stopHandler;

  ~Impl() {
    waitable.reset();
    fd.reset();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
};

std::shared_ptr<TerminationSignals> TerminationSignals::Create(uint32_t* error) {
  auto impl = std::make_unique<Impl>();
  sigemptyset(&impl->blocked);
  sigaddset(&impl->blocked, SIGINT);
  sigaddset(&impl->blocked, SIGTERM);
  sigaddset(&impl->blocked, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &impl->blocked, &impl->previous)) {
    const uint32_t code = SetLastErrorFromErrno(rc);
    if (error) *error = code;
    return nullptr;
  }
  impl->fd.reset(signalfd(-1, &impl->blocked, SFD_CLOEXEC | SFD_NONBLOCK));
  if (impl->fd) impl->waitable = FdWaitable::Create(impl->fd.get(), POLLIN);
  if (!impl->fd || impl->waitable == nullptr) {
    const uint32_t code = !impl->fd
                              ? SetLastErrorFromErrno(errno)
                              : (GetLastError() != 0 ? GetLastError() : kErrNoSystemResources);
    impl.reset();  // closes the descriptor and restores the mask
    SetLastError(code);
    if (error) *error = code;
    return nullptr;
  }
  if (error) *error = kErrSuccess;
  return std::make_shared<TerminationSignals>(std::move(impl));
}

TerminationSignals::TerminationSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TerminationSignals::~TerminationSignals() {
  // The handler thread waits on this object: it ends first.
  if (impl_->handlerThread != nullptr) {
    impl_->stopHandler->Set();
    impl_->handlerThread.reset();  // joins
  }
}

int TerminationSignals::Take() {
  signalfd_siginfo info{};
  ssize_t n;
  do {
    n = read(impl_->fd.get(), &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

bool TerminationSignals::OnSignal(std::function<void(int signo)> handler, uint32_t* error) {
  auto fail = [error](uint32_t code) {
    SetLastError(code);
    if (error) *error = code;
    return false;
  };
  if (impl_->handlerThread != nullptr || !handler) return fail(kErrInvalidParameter);
  std::shared_ptr<Event> stop = Event::CreateLocal(true, false);
  if (stop == nullptr) return fail(GetLastError() != 0 ? GetLastError() : kErrNoSystemResources);
  // The thread ends before the object does (the destructor joins it), so it
  // may use the object itself.
  std::shared_ptr<Thread> thread = Thread::Start([this, stop, handler = std::move(handler)] {
    Waitable* objects[] = {this, stop.get()};
    while (WaitAny(objects, kInfinite) == kWaitObject0) {
      for (int signo = Take(); signo != 0; signo = Take()) handler(signo);
    }
    return 0u;
  });
  if (thread == nullptr) return fail(GetLastError() != 0 ? GetLastError() : kErrNoSystemResources);
  impl_->stopHandler = std::move(stop);
  impl_->handlerThread = std::move(thread);
  if (error) *error = kErrSuccess;
  return true;
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

// Readiness is that of the descriptor, so a wait does not consume the signal: it stays signaled
// until Take reads it.
const Waitable::WaitHooks& TerminationSignals::Hooks() const { return impl_->waitable->Hooks(); }

}  // namespace rix::platform
