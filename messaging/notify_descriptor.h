#pragma once

#include <memory>

namespace vantor {

// A descriptor that another thread can make readable to wake an event loop.
// Signal may be called from any thread; Drain only by the loop that watches it.
class NotifyDescriptor {
 public:
  virtual int GetFd() = 0;
  virtual void Signal() = 0;
  virtual void Drain() = 0;
  virtual ~NotifyDescriptor() = default;
};

// Wake-up descriptor over a blocking eventfd; owns and closes the eventfd.
class EventFdNotifyDescriptor : public NotifyDescriptor {
 public:
  // A descriptor whose Init succeeded, or null.
  static std::unique_ptr<EventFdNotifyDescriptor> Create();

  EventFdNotifyDescriptor() = default;
  ~EventFdNotifyDescriptor() override;
  EventFdNotifyDescriptor(const EventFdNotifyDescriptor&) = delete;
  EventFdNotifyDescriptor& operator=(const EventFdNotifyDescriptor&) = delete;

  bool Init();
  int GetFd() override;
  void Signal() override;
  void Drain() override;

 private:
  int fd_ = -1;
};

}  // namespace vantor
