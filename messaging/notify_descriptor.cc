/*
 * Turns cross-thread signals into readability of an eventfd: Signal adds one to its counter, and
 * Drain reads the counter back to zero. Three signals before a drain therefore cost one wake-up,
 * not three.
 */
#include "messaging/notify_descriptor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/log.h"

namespace vantor {

std::unique_ptr<EventFdNotifyDescriptor> EventFdNotifyDescriptor::Create() {
  auto descriptor = std::make_unique<EventFdNotifyDescriptor>();
  if (!descriptor->Init()) return nullptr;
  return descriptor;
}

EventFdNotifyDescriptor::~EventFdNotifyDescriptor() {
  if (fd_ != -1) close(fd_);
  fd_ = -1;
}

bool EventFdNotifyDescriptor::Init() {
  if (fd_ != -1) return true;
  fd_ = eventfd(0, 0);
  if (fd_ == -1) {
    tovo::LogWrapper().stream() << "Error creating eventfd";
    return false;
  }
  return true;
}

int EventFdNotifyDescriptor::GetFd() { return fd_; }

void EventFdNotifyDescriptor::Signal() {
  uint64_t one = 1;
  // The counter only has to become non-zero; a failed write leaves it so.
  ssize_t ignored = write(fd_, &one, sizeof(one));
  (void)ignored;
}

void EventFdNotifyDescriptor::Drain() {
  uint64_t count = 0;
  // The eventfd is blocking, so at count zero this read waits for the next Signal; drain only
  // after the descriptor was reported readable.
  ssize_t ignored = read(fd_, &count, sizeof(count));
  (void)ignored;
}

}  // namespace vantor
