// Termination signals through a signalfd, seen by WaitAny as an FdWaitable.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "rix/platform/error.h"
#include "rix/platform/signals.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {

struct TerminationSignals::Impl {
  UniqueFd fd;
  sigset_t blocked{};
  sigset_t previous{};
  std::shared_ptr<FdWaitable> waitable;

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

TerminationSignals::~TerminationSignals() = default;

int TerminationSignals::Take() {
  signalfd_siginfo info{};
  ssize_t n;
  do {
    n = read(impl_->fd.get(), &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

const Waitable::WaitHooks& TerminationSignals::Hooks() const { return impl_->waitable->Hooks(); }

}  // namespace rix::platform
