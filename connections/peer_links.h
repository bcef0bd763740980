#pragma once

#include <atomic>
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
// The most bytes of reliable messages sent from the manager's own worker (a
// listener or callback that answers what it gets) that wait for one
// connection, on top of what the application's threads have waiting: the
// worker never waits, so an answer finds room while the application's
// threads wait for theirs; past it the connection fails.
constexpr size_t kMaxWorkerUnsentBytes = 16 * 1024 * 1024;
// While more than this of the worker's own bytes wait for a connection, each
// send of the worker pauses reading that peer for kAnswerPause (one pause at
// a time): a peer whose messages are answered faster than the answers leave
// is held back by TCP, read in short bursts, instead of taking the answers to
// kMaxWorkerUnsentBytes. A pause always ends by itself, so two peers that
// answer each other cannot hold each other for good.
constexpr size_t kAnswerPushbackBytes = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds kAnswerPause{100};
// The most bytes of unreliable messages that wait on one manager to be sent;
// more are dropped, as datagrams may be. It takes a burst of tens of
// thousands of small messages (the manager's worker sends them one by one).
constexpr size_t kMaxQueuedUnreliableBytes = 16 * 1024 * 1024;
// What a queued message costs besides its payload (the objects and frame
// that carry it), counted against the bounds above.
constexpr size_t kQueuedMessageOverhead = 256;

// When the manager's worker last began to handle a message (steady clock,
// in nanoseconds since its epoch); shared by the machine and its links.
using WorkerPulse = std::atomic<int64_t>;

// One connection as the application's sends see it, from the call that asks
// for it or accepts it until the connection ends. Counts the bytes of the
// reliable messages sent to it that are not yet written to the system,
// queued on the manager or in the peer service, apart for the application's
// threads and for the manager's worker, and makes an application thread's
// send that would take the threads' bytes past the bound wait (until half of
// it has drained, so a paced sender wakes once a batch). A wait ends with
// room, with the link's close (the connection's end, Disconnect, Stop), with
// the thread's ScopedSendWaitRelease, or when bytes of the link sat on the
// manager's queue while for kSendStallTimeout the worker neither took any
// nor began to handle any other message (it is held in one call, maybe by
// what the waiting caller holds): a peer that is slow but alive is waited
// for as long as it lives, and so is a worker that is busy but moving.
// Shared by the manager's tables, the messages that carry its send tokens and
// the threads waiting on it; every operation may be called from any thread,
// and its mutex is a leaf.
class PeerLink : public std::enable_shared_from_this<PeerLink> {
 public:
  // Held with a message until its bytes are written (or dropped).
  using Token = std::shared_ptr<const void>;

  enum class Admission {
    kAdmitted,  // `token` is set
    kClosed,    // the connection has ended, or is ending
    kOverBound,  // no room, and this thread may not wait
    kStalled,    // waited, and the worker was held for kSendStallTimeout with the link's bytes queued
    kReleased,   // the thread's ScopedSendWaitRelease ended the wait
    kDeferred,   // no room, and the thread's ScopedSendDeferral takes the send elsewhere
  };

  // `bound`: the most bytes the application's threads may have waiting;
  // `worker_bound`: the most the manager's worker may (it never waits). One
  // message passes either whatever its size when none of its kind waits.
  // `pulse` (may be null) tells when the worker last moved on.
  PeerLink(size_t bound, size_t worker_bound, std::shared_ptr<const WorkerPulse> pulse);
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // Counts `bytes` in, waiting for room when `may_wait` (an application
  // thread); without it, the send is the worker's.
  Admission Admit(size_t bytes, bool may_wait, Token* token);
  // The worker has taken the message of `token` (one Admit made) off its
  // queue and handed it to the peer service: from here on only the
  // connection's end breaks a wait for its bytes.
  static void HandedOn(const Token& token);
  // Why a link closed.
  enum class End {
    kOpen,    // it has not
    kEnded,   // the connection ended, or none came of it; an event reports it
    kByApp,   // the application ended it (Disconnect, Stop): not reported to it
    kFailed,  // a send failed it (stalled, or past the worker's bound)
  };
  // Ends every wait and refuses every later send; true for the call that
  // closed it (the first cause is kept).
  bool Close(End why = End::kEnded);
  bool IsClosed() const;
  End Ending() const;
  // True the first time only: the caller logs that sends are being dropped.
  bool FirstDrop();
  // Bytes waiting of the application's threads, or of the worker.
  size_t WaitingBytes(bool worker) const;

 private:
  friend class PeerLinks;
  struct Ticket;
  void Release(const Ticket& ticket);

  const size_t bound_;
  const size_t worker_bound_;
  const std::shared_ptr<const WorkerPulse> pulse_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t waiting_ = 0;         // of the application's threads
  size_t worker_waiting_ = 0;  // of the worker
  // Of either, still on the manager's queue; the last time the worker took
  // some, or the queue had none before.
  size_t queued_ = 0;
  std::chrono::steady_clock::time_point queue_progress_at_;
  int waiters_ = 0;
  bool closed_ = false;
  End end_ = End::kOpen;
  bool drop_logged_ = false;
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
  // The bounds and the worker's pulse of each new link (see PeerLink).
  PeerLinks(size_t bound, size_t worker_bound, std::shared_ptr<const WorkerPulse> pulse);
  PeerLinks(const PeerLinks&) = delete;
  PeerLinks& operator=(const PeerLinks&) = delete;

  // For an operation that makes or accepts the connection with `remote`: its
  // open link, made when there is none; null once CloseAll has run. The
  // worker settles every operation that got one.
  std::shared_ptr<PeerLink> Open(const std::string& remote);
  // The operation that opened `link` has been carried out; `made` tells
  // whether it made (or accepted) the connection. A link that no connection
  // came of, with no other operation pending on it nor a connection bound to
  // it, is closed (if it is not already) and forgotten; true then: the
  // connection the operation stood for has ended.
  bool Settle(const std::string& remote, const std::shared_ptr<PeerLink>& link, bool made);
  // The current link of `remote`, open or closed; null when there is none,
  // after logging once (until the peer connects) that sends are dropped.
  std::shared_ptr<PeerLink> ForSend(const std::string& remote);
  // Closes (as the application's end) and forgets the current link of
  // `remote`; returns it (may be null).
  std::shared_ptr<PeerLink> Forget(const std::string& remote);
  // Closes every link (as the application's end) and refuses new ones.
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
  const size_t worker_bound_;
  const std::shared_ptr<const WorkerPulse> pulse_;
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

// For a thread that must not wait for room but can hand a send to one that
// may (the IPC reader, which hands a command to its dispatch thread): while
// one lives on the thread, a reliable send that finds no room is neither
// queued nor dropped; it is marked here, and the thread sends it again
// elsewhere. Made and destroyed on one thread, on the stack; scopes nest.
class ScopedSendDeferral {
 public:
  ScopedSendDeferral() : outer_(current_) { current_ = this; }
  ~ScopedSendDeferral() { current_ = outer_; }
  ScopedSendDeferral(const ScopedSendDeferral&) = delete;
  ScopedSendDeferral& operator=(const ScopedSendDeferral&) = delete;

  // The calling thread's innermost deferral, or null.
  static ScopedSendDeferral* Current() { return current_; }
  void MarkDeferred() { deferred_ = true; }
  bool Deferred() const { return deferred_; }

 private:
  bool deferred_ = false;
  ScopedSendDeferral* const outer_;
  static thread_local ScopedSendDeferral* current_;
};

}  // namespace tovo
