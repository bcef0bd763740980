#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vantor {

// The framework's event loop: one thread that waits until registered
// descriptors are readable or writable and calls their callbacks.
// Always held by shared pointers (its creator and every channel registered
// with it). Any thread may add, remove and notify; callbacks run on the loop
// thread, with no listener lock held, and may call back into the listener.
// Once a remove has returned, that registration's callback is not started
// again. Descriptors of any number are served (no 1024 limit).
class DescriptorListener {
 public:
  DescriptorListener();
  // Stops the loop (see Stop), then releases the registrations.
  ~DescriptorListener();
  DescriptorListener(const DescriptorListener&) = delete;
  DescriptorListener& operator=(const DescriptorListener&) = delete;

  // Creates the wake-up descriptor on first use and starts the loop thread;
  // false only when the wake-up descriptor cannot be created.
  bool Start();

  // True when fd had no entry, false when an existing one was replaced.
  bool AddReadFd(int fd, const std::string& name, std::function<void(int)> callback);
  bool AddWriteFd(int fd, const std::string& name, std::function<void(int)> callback);
  void RemoveReadFd(int fd);
  void RemoveWriteFd(int fd);
  // Watches fd for an error or a hang-up alone (no readiness to read): the
  // callback runs while the system reports one, so the owner removes the
  // watch once it has seen it.
  bool AddHangUpFd(int fd, const std::string& name, std::function<void(int)> callback);
  void RemoveHangUpFd(int fd);

  // Wakes the loop so that it rebuilds its descriptor set.
  void Notify();

  // Ends the loop. From another thread it joins the loop thread, so no
  // callback runs once it returns; from the loop thread itself the loop ends
  // after the callback in progress returns.
  void Stop();

  // True on this listener's loop thread.
  bool IsLoopThread() const;

 private:
  class Loop;
  std::shared_ptr<Loop> loop_;
};

}  // namespace vantor
