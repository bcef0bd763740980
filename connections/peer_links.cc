#include "connections/peer_links.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/log.h"

namespace tovo {
namespace {

// The most peers remembered as logged while not connected: an application
// sending to ever new ids must not grow it without end.
constexpr size_t kMaxUnconnectedLogged = 64;

}  // namespace

thread_local ScopedSendDeferral* ScopedSendDeferral::current_ = nullptr;

// What an admitted message holds until its bytes are written or dropped.
struct PeerLink::Ticket {
  std::shared_ptr<PeerLink> link;
  size_t bytes;
  bool worker;
  bool handed_on = false;  // under the link's mutex
};

PeerLink::PeerLink(size_t bound, size_t worker_bound, std::shared_ptr<const WorkerPulse> pulse)
    : bound_(bound),
      worker_bound_(worker_bound),
      pulse_(std::move(pulse)),
      queue_progress_at_(std::chrono::steady_clock::now()) {}

PeerLink::Admission PeerLink::Admit(size_t bytes, bool may_wait, Token* token) {
  const bool worker = !may_wait;
  const std::function<bool()>* release = may_wait ? ScopedSendWaitRelease::Current() : nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  // The application's threads are judged on their own bytes and the worker
  // on its own: a listener that answers what it gets is not held up by the
  // threads' backlog, and their turn is not taken by its answers.
  size_t& waiting = worker ? worker_waiting_ : waiting_;
  const size_t bound = worker ? worker_bound_ : bound_;
  const auto fits = [&] { return waiting == 0 || waiting + bytes <= bound; };
  // A caller that had to wait goes on once half the bound has drained, not
  // at every message written: one wake-up per batch, not per message.
  const auto resumes = [&] { return waiting == 0 || (waiting <= bound / 2 && fits()); };
  if (closed_) return Admission::kClosed;
  if (!fits()) {
    if (!may_wait) return Admission::kOverBound;
    if (ScopedSendDeferral::Current() != nullptr) return Admission::kDeferred;
    ++waiters_;
    Admission outcome = Admission::kAdmitted;
    for (;;) {
      if (closed_) {
        outcome = Admission::kClosed;
        break;
      }
      if (resumes()) break;
      // Bytes handed to the peer service leave with the peer's reading, or
      // the connection ends (liveness judges the peer): no time limit. Bytes
      // the worker leaves on its queue are a wait our own side may never end.
      const auto now = std::chrono::steady_clock::now();
      auto moved_at = queue_progress_at_;
      if (pulse_) {
        const std::chrono::nanoseconds pulse(pulse_->load(std::memory_order_relaxed));
        moved_at = std::max(moved_at, std::chrono::steady_clock::time_point(
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(pulse)));
      }
      const auto stall_at = moved_at + kSendStallTimeout;
      if (queued_ > 0 && now >= stall_at) {
        outcome = Admission::kStalled;
        break;
      }
      auto until = queued_ > 0 ? stall_at : now + kSendStallTimeout;
      if (release != nullptr) until = std::min(until, now + kSendWaitRecheck);
      room_.wait_until(lock, until);
      if (release != nullptr && !closed_ && !resumes()) {
        lock.unlock();
        const bool released = (*release)();
        lock.lock();
        if (released) {
          outcome = Admission::kReleased;
          break;
        }
      }
    }
    --waiters_;
    if (outcome != Admission::kAdmitted) return outcome;
  }
  waiting += bytes;
  if (queued_ == 0) queue_progress_at_ = std::chrono::steady_clock::now();
  queued_ += bytes;
  lock.unlock();
  auto ticket = std::shared_ptr<Ticket>(new Ticket{shared_from_this(), bytes, worker},
                                        [](Ticket* done) {
                                          done->link->Release(*done);
                                          delete done;
                                        });
  *token = std::move(ticket);
  return Admission::kAdmitted;
}

void PeerLink::HandedOn(const Token& token) {
  if (!token) return;
  auto& ticket = *static_cast<Ticket*>(const_cast<void*>(token.get()));
  PeerLink& link = *ticket.link;
  std::lock_guard<std::mutex> lock(link.mutex_);
  if (ticket.handed_on) return;
  ticket.handed_on = true;
  link.queued_ -= ticket.bytes;
  link.queue_progress_at_ = std::chrono::steady_clock::now();
}

void PeerLink::Release(const Ticket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ticket.handed_on) queued_ -= ticket.bytes;
  size_t& waiting = ticket.worker ? worker_waiting_ : waiting_;
  waiting -= ticket.bytes;
  if (waiters_ > 0 && !ticket.worker && (waiting_ <= bound_ / 2 || waiting_ == 0)) room_.notify_all();
}

bool PeerLink::Close(End why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  closed_ = true;
  end_ = why;
  room_.notify_all();
  return true;
}

bool PeerLink::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool PeerLink::FirstDrop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !std::exchange(drop_logged_, true);
}

PeerLink::End PeerLink::Ending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_;
}

size_t PeerLink::WaitingBytes(bool worker) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return worker ? worker_waiting_ : waiting_;
}

// Lock order: the table's mutex, then a link's; a link never takes the table's.
PeerLinks::PeerLinks(size_t bound, size_t worker_bound, std::shared_ptr<const WorkerPulse> pulse)
    : bound_(bound), worker_bound_(worker_bound), pulse_(std::move(pulse)) {}

std::shared_ptr<PeerLink> PeerLinks::Open(const std::string& remote) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return nullptr;
  std::shared_ptr<PeerLink>& current = current_[remote];
  if (!current || current->IsClosed()) {
    current = std::make_shared<PeerLink>(bound_, worker_bound_, pulse_);
    unconnected_logged_.erase(remote);
  }
  ++current->pending_;
  return current;
}

bool PeerLinks::Settle(const std::string& remote, const std::shared_ptr<PeerLink>& link, bool made) {
  if (!link) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --link->pending_;
    if (made || link->pending_ > 0) return false;
    auto bound = bound_links_.find(remote);
    if (bound != bound_links_.end() && bound->second == link) return false;
    ForgetCurrent(remote, link);
  }
  link->Close();
  return true;
}

std::shared_ptr<PeerLink> PeerLinks::ForSend(const std::string& remote) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = current_.find(remote);
    if (found != current_.end()) return found->second;
    if (unconnected_logged_.size() >= kMaxUnconnectedLogged) unconnected_logged_.clear();
    first = unconnected_logged_.insert(remote).second;
  }
  if (first) Log(LogLevel::WARNING, "Not connected to %s; dropping messages to it.", remote.c_str());
  return nullptr;
}

std::shared_ptr<PeerLink> PeerLinks::Forget(const std::string& remote) {
  std::shared_ptr<PeerLink> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = current_.find(remote);
    if (found == current_.end()) return nullptr;
    link = std::move(found->second);
    current_.erase(found);
  }
  link->Close(PeerLink::End::kByApp);
  return link;
}

void PeerLinks::CloseAll() {
  std::map<std::string, std::shared_ptr<PeerLink>> current;
  std::map<std::string, std::shared_ptr<PeerLink>> bound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    current.swap(current_);
    bound.swap(bound_links_);
  }
  for (auto& link : current) link.second->Close(PeerLink::End::kByApp);
  for (auto& link : bound) link.second->Close(PeerLink::End::kByApp);
}

bool PeerLinks::Bind(const std::string& remote, const std::shared_ptr<PeerLink>& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || !link) return false;
  return bound_links_.emplace(remote, link).second;
}

std::shared_ptr<PeerLink> PeerLinks::Bound(const std::string& remote) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = bound_links_.find(remote);
  return found == bound_links_.end() ? nullptr : found->second;
}

void PeerLinks::Unbind(const std::string& remote, const std::shared_ptr<PeerLink>& link) {
  if (!link) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto bound = bound_links_.find(remote);
    if (bound != bound_links_.end() && bound->second == link) bound_links_.erase(bound);
    ForgetCurrent(remote, link);
  }
  link->Close();
}

void PeerLinks::Unbound(const std::string& remote, const std::shared_ptr<PeerLink>& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto bound = bound_links_.find(remote);
  if (bound != bound_links_.end() && bound->second == link) bound_links_.erase(bound);
}

void PeerLinks::ForgetCurrent(const std::string& remote, const std::shared_ptr<PeerLink>& link) {
  auto current = current_.find(remote);
  if (current == current_.end() || current->second != link) return;
  current_.erase(current);
  // Sends already said they were dropped in this episode: no second line.
  std::lock_guard<std::mutex> link_lock(link->mutex_);
  if (link->drop_logged_) unconnected_logged_.insert(remote);
}

}  // namespace tovo
