#include "messaging/posix_io.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "runtime/log.h"

namespace vantor {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

void LogSocketError(int error) {
  tovo::LogWrapper().stream() << "Socket error " << error << ": " << ErrnoText(error);
}

int WriteWithoutSigpipe(int fd, void* data, unsigned size) {
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous);
  // A SIGPIPE that was pending before belongs to the host; ours merges into
  // it. One can be pending only where the thread blocked SIGPIPE already (an
  // unblocked one is delivered as it is raised), so the common case spares
  // the look-up: three system calls per write instead of four.
  bool already_pending = false;
  if (sigismember(&previous, SIGPIPE) == 1) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    already_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  ssize_t n = write(fd, data, size);
  const int saved = errno;
  // A reader that goes away mid-write raises SIGPIPE too, after a partial write.
  const bool may_have_raised = n < 0 ? saved == EPIPE : static_cast<unsigned>(n) < size;
  if (may_have_raised && !already_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return static_cast<int>(n);
}

}  // namespace vantor
