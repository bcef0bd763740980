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

PeerLink::PeerLink(size_t bound, ProgressProbe probe)
    : bound_(bound), probe_(std::move(probe)), last_release_(std::chrono::steady_clock::now()) {}

PeerLink::Admission PeerLink::Admit(size_t bytes, bool may_wait, Token* token) {
  const std::function<bool()>* release = may_wait ? ScopedSendWaitRelease::Current() : nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto fits = [&] { return waiting_ == 0 || waiting_ + bytes <= bound_; };
  // A caller that had to wait goes on once half the bound has drained, not
  // at every message written: one wake-up per batch, not per message.
  const auto resumes = [&] { return waiting_ == 0 || (waiting_ <= bound_ / 2 && fits()); };
  if (closed_) return Admission::kClosed;
  if (!fits()) {
    if (!may_wait) return Admission::kOverBound;
    ++waiters_;
    // Progress is a byte the peer took (or, without a probe, one written):
    // the probe is asked every kProgressProbePeriod, so the stall is judged
    // from the last time the peer took something, not from when the wait
    // began. It takes the peer service's lock, which comes before ours: it is
    // asked with ours released.
    const auto probe = [&](uint64_t* taken) {
      lock.unlock();
      const bool known = probe_(taken);
      lock.lock();
      return known;
    };
    uint64_t taken = 0;
    bool taken_known = probe_ && probe(&taken);
    auto progress_at = std::chrono::steady_clock::now();
    auto next_probe = progress_at + kProgressProbePeriod;
    Admission outcome = Admission::kAdmitted;
    for (;;) {
      if (closed_) {
        outcome = Admission::kClosed;
        break;
      }
      if (resumes()) break;
      const auto now = std::chrono::steady_clock::now();
      if (probe_ && now >= next_probe) {
        uint64_t now_taken = 0;
        if (probe(&now_taken) && (!taken_known || now_taken != taken)) {
          taken = now_taken;
          taken_known = true;
          progress_at = now;
        }
        next_probe = now + kProgressProbePeriod;
        continue;  // the lock was released: look again
      }
      const auto stall_at = (probe_ ? progress_at : std::max(progress_at, last_release_)) + kSendStallTimeout;
      if (now >= stall_at) {
        outcome = Admission::kStalled;
        break;
      }
      auto until = stall_at;
      if (probe_) until = std::min(until, next_probe);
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
  waiting_ += bytes;
  lock.unlock();
  std::shared_ptr<PeerLink> self = shared_from_this();
  *token = Token(this, [self, bytes](const void*) { self->Release(bytes); });
  return Admission::kAdmitted;
}

void PeerLink::Release(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ -= bytes;
  last_release_ = std::chrono::steady_clock::now();
  if (waiters_ > 0 && (waiting_ <= bound_ / 2 || waiting_ == 0)) room_.notify_all();
}

bool PeerLink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  closed_ = true;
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

size_t PeerLink::WaitingBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

// Lock order: the table's mutex, then a link's; a link never takes the table's.
PeerLinks::PeerLinks(size_t bound, std::function<PeerLink::ProgressProbe(const std::string& remote)> probe_for)
    : bound_(bound), probe_for_(std::move(probe_for)) {}

std::shared_ptr<PeerLink> PeerLinks::Open(const std::string& remote) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return nullptr;
  std::shared_ptr<PeerLink>& current = current_[remote];
  if (!current || current->IsClosed()) {
    current = std::make_shared<PeerLink>(bound_, probe_for_ ? probe_for_(remote) : nullptr);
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
  return link->Close();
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
  link->Close();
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
  for (auto& link : current) link.second->Close();
  for (auto& link : bound) link.second->Close();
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
