#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "connections/peer/message_service.h"  // kSendStallTimeout
#include "runtime/scoped_release.h"

namespace tovo {

// How often a wait asks its thread's ScopedSendWaitRelease.
constexpr std::chrono::milliseconds kSendWaitRecheck{100};
// How often a wait asks whether the peer has taken bytes since.
constexpr std::chrono::milliseconds kProgressProbePeriod{1000};
// The most bytes of unreliable messages that wait on one manager to be sent;
// more are dropped, as datagrams may be. It takes a burst of tens of
// thousands of small messages (the manager's worker sends them one by one).
constexpr size_t kMaxQueuedUnreliableBytes = 16 * 1024 * 1024;
// What a queued message costs besides its payload (the objects and frame
// that carry it), counted against the bounds above.
constexpr size_t kQueuedMessageOverhead = 256;

// One connection as the application's sends see it, from the call that asks
// for it or accepts it until the connection ends. Counts the bytes of the
// reliable messages sent to it that are not yet written to the system, queued
// on the manager or in the peer service, and makes a send that would take them
// past the bound wait (until half the bound has drained, so a paced sender
// wakes once a batch). Shared by the manager's tables, the messages that carry
// its send tokens and the threads waiting on it; every operation may be called
// from any thread, and its mutex is a leaf.
class PeerLink : public std::enable_shared_from_this<PeerLink> {
 public:
  // Held with a message until its bytes are written (or dropped).
  using Token = std::shared_ptr<const void>;

  enum class Admission {
    kAdmitted,  // `token` is set
    kClosed,    // the connection has ended, or is ending
    kOverBound,  // no room, and this thread may not wait
    kStalled,    // waited, and the peer took nothing for kSendStallTimeout
    kReleased,   // the thread's ScopedSendWaitRelease ended the wait
  };

  // Sets its argument to a count that grows while the peer takes the
  // connection's bytes; false while there is no such count (not connected).
  // Called with no lock held.
  using ProgressProbe = std::function<bool(uint64_t*)>;

  // `bound`: the most bytes that may wait; one message passes an empty link
  // whatever its size. `probe` (may be empty) tells a waiting send whether
  // the peer makes progress: bytes leaving our queue for our own socket
  // buffer are not yet taken. Without it, bytes written count.
  PeerLink(size_t bound, ProgressProbe probe);
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // Counts `bytes` in, waiting for room when `may_wait`.
  Admission Admit(size_t bytes, bool may_wait, Token* token);
  // Ends every wait and refuses every later send; true for the call that
  // closed it.
  bool Close();
  bool IsClosed() const;
  // True the first time only: the caller logs that sends are being dropped.
  bool FirstDrop();
  size_t WaitingBytes() const;

 private:
  friend class PeerLinks;
  void Release(size_t bytes);

  const size_t bound_;
  const ProgressProbe probe_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t waiting_ = 0;
  int waiters_ = 0;
  bool closed_ = false;
  bool drop_logged_ = false;
  std::chrono::steady_clock::time_point last_release_;
  // Operations that asked for this link and are not yet carried out (under
  // the table's mutex): it stays open while one of them may still make the
  // connection.
  int pending_ = 0;
};

// A manager's links by remote endpoint id, in two tables:
// - the current link of each peer, as the application's sends find it: made
//   by the call that asks for the connection or accepts it (reused while it
//   is open), closed when the connection ends, gone on Disconnect and Stop;
// - the link that each connection in the peer service belongs to, bound on
//   the manager's worker just before it makes or accepts the connection and
//   unbound just after it removes it, so that an event of the service, found
//   bound at the moment it happens, is known to belong to that link even if
//   the application has moved on to another connection of the same peer.
// Every operation may be called from any thread; the mutex is a leaf (links
// are closed outside it).
class PeerLinks {
 public:
  // `probe_for` makes each new link's progress probe (may be empty).
  PeerLinks(size_t bound, std::function<PeerLink::ProgressProbe(const std::string& remote)> probe_for);
  PeerLinks(const PeerLinks&) = delete;
  PeerLinks& operator=(const PeerLinks&) = delete;

  // For an operation that makes or accepts the connection with `remote`: its
  // open link, made when there is none; null once CloseAll has run. The
  // worker settles every operation that got one.
  std::shared_ptr<PeerLink> Open(const std::string& remote);
  // The operation that opened `link` has been carried out; `made` tells
  // whether it made (or accepted) the connection. A link that no connection
  // came of, with no other operation pending on it, is closed and forgotten;
  // true when this call closed it.
  bool Settle(const std::string& remote, const std::shared_ptr<PeerLink>& link, bool made);
  // The current link of `remote`, open or closed; null when there is none,
  // after logging once (until the peer connects) that sends are dropped.
  std::shared_ptr<PeerLink> ForSend(const std::string& remote);
  // Closes and forgets the current link of `remote`; returns it (may be null).
  std::shared_ptr<PeerLink> Forget(const std::string& remote);
  // Closes every link and refuses new ones.
  void CloseAll();

  // Binds `link` to the peer service's connection with `remote` unless one
  // is bound already; true when this call bound it.
  bool Bind(const std::string& remote, const std::shared_ptr<PeerLink>& link);
  // The link bound to `remote`'s connection, or null.
  std::shared_ptr<PeerLink> Bound(const std::string& remote) const;
  // Unbinds `link` (when it is the one bound), closes it and, when it is
  // still `remote`'s current link, forgets it.
  void Unbind(const std::string& remote, const std::shared_ptr<PeerLink>& link);
  // Unbinds `link` only, for an operation that bound it and made nothing;
  // Settle decides what becomes of the link.
  void Unbound(const std::string& remote, const std::shared_ptr<PeerLink>& link);

 private:
  const size_t bound_;
  const std::function<PeerLink::ProgressProbe(const std::string& remote)> probe_for_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<PeerLink>> current_;
  std::map<std::string, std::shared_ptr<PeerLink>> bound_links_;
  // mutex_ held: forgets `link` when it is `remote`'s current link.
  void ForgetCurrent(const std::string& remote, const std::shared_ptr<PeerLink>& link);

  // Peers already logged as not connected; kept small.
  std::set<std::string> unconnected_logged_;
};

// For a thread whose reliable sends may wait for room and that also serves
// something that can go away meanwhile (the IPC thread: the Java side may
// close its pipe, or the library be unloaded): such a wait also ends,
// dropping its message, once the release returns true; it is asked every
// kSendWaitRecheck, with no lock held.
using ScopedSendWaitRelease = ScopedRelease<struct SendWait>;

}  // namespace tovo
