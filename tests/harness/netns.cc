/*
 * Builds small test networks out of Linux namespaces and runs one device program per namespace.
 * Netns::Impl::Build asks `ip` for a hub namespace with a bridge and one veth link per device;
 * Netns::Start then forks a child into a device's namespaces and wires its stdin, stdout and exec
 * errors back to the test. A DeviceProcess::State holds what is known of that child: a reader
 * thread fills its lines, which Expect consumes, and waitpid polling fills its exit code. A forked
 * guard process is started before the first namespace and told of each pid, so that it can kill
 * and delete everything if the test process dies. Cleanup runs in the opposite order: processes,
 * descriptors, namespaces, and the guard last.
 */
#include "tests/harness/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

namespace orlith_test {
namespace {

// Everything between fork() and exec() (and all of the guard process) runs in
// a copy of a possibly multi-threaded process, so it only makes
// async-signal-safe calls on memory prepared before the fork.

constexpr int kIpTimeoutMs = 10000;
constexpr int kReapTimeoutMs = 5000;
constexpr int kSendTimeoutMs = 5000;
constexpr const char* kDeviceLink = "orl0";
constexpr int kMaxDevices = 250;
constexpr size_t kMaxGuardedPids = 4096;

// Owns an argv array for exec.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
    for (auto& a : args_) ptrs_.push_back(&a[0]);
    ptrs_.push_back(nullptr);
  }
  // Moving hands over the vector's buffer, so the strings stay where they are and ptrs_ still
  // points into them, even for short strings stored inline. A copy would point into its source;
  // declaring the move constructor rules copying out.
  Argv(Argv&& other) noexcept = default;
  char* const* get() const { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

// Loops because write may take only part of the text. Any error but EINTR ends it silently, so
// callers must not rely on delivery.
void SafeWrite(int fd, const char* text) {
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void SleepMs(int ms) {
  // nanosleep stores the remaining time back into ts, so an interrupted sleep resumes instead of
  // starting over. 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void CloseFrom(int first) {
  // On a kernel without close_range the call fails, and the loop closes the descriptors one by
  // one.
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < 65536; ++fd) close(fd);
}

// How a child is set up before exec. Unset descriptors (-1) mean: stdin from
// /dev/null, stdout/stderr inherited, no namespace change, no error report.
struct ChildSetup {
  char* const* argv = nullptr;
  int ns_fd = -1;
  int uts_fd = -1;                  // UTS namespace to enter, or
  const char* host_name = nullptr;  // a new one with this host name
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int error_fd = -1;       // gets errno bytes if setup or exec fails
  pid_t die_with = -1;     // parent pid: SIGKILL the child when it ends
};

[[noreturn]] void ChildFail(const ChildSetup& s, const char* what) {
  // Saved first, because the writes below may overwrite errno, and its value is what the parent
  // gets.
  int err = errno;
  const char* desc = strerrordesc_np(err);
  SafeWrite(2, "netns harness: ");
  SafeWrite(2, what);
  SafeWrite(2, " failed for ");
  SafeWrite(2, s.argv[0]);
  SafeWrite(2, ": ");
  SafeWrite(2, desc ? desc : "unknown error");
  SafeWrite(2, "\n");
  // Last: the parent may kill this process as soon as it reads this.
  if (s.error_fd >= 0) {
    ssize_t ignored = write(s.error_fd, &err, sizeof(err));
    (void)ignored;
  }
  // _exit, not exit: the child holds copies of the parent's stdio buffers and exit handlers, which
  // must not be flushed or run a second time.
  _exit(127);
}

// Async-signal-safe: may be called from the guard process.
pid_t SpawnChild(const ChildSetup& s) {
  pid_t pid = fork();
  // The parent returns here, with -1 if fork failed. The child never returns from this function:
  // it ends in exec or in ChildFail.
  if (pid != 0) return pid;
  if (s.die_with > 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal will come. The changed parent
    // pid shows that case, and the child leaves by itself.
    if (getppid() != s.die_with) _exit(127);
  }
  // The namespace descriptors must be used before CloseFrom below closes them.
  if (s.ns_fd >= 0 && setns(s.ns_fd, CLONE_NEWNET) != 0) ChildFail(s, "setns");
  if (s.host_name != nullptr) {
    if (unshare(CLONE_NEWUTS) != 0) ChildFail(s, "unshare");
    if (sethostname(s.host_name, strlen(s.host_name)) != 0) ChildFail(s, "sethostname");
  } else if (s.uts_fd >= 0 && setns(s.uts_fd, CLONE_NEWUTS) != 0) {
    ChildFail(s, "setns uts");
  }
  int in = s.stdin_fd >= 0 ? s.stdin_fd : open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0) ChildFail(s, "stdin");
  if (s.stdout_fd >= 0 && dup2(s.stdout_fd, 1) < 0) ChildFail(s, "stdout");
  if (s.stderr_fd >= 0 && dup2(s.stderr_fd, 2) < 0) ChildFail(s, "stderr");
  int keep = 3;
  if (s.error_fd >= 0) {
    // Moving the error pipe to 3 lets CloseFrom drop all higher descriptors in one sweep. dup2
    // clears close-on-exec, so it is set again: the parent takes EOF on this pipe as a successful
    // exec.
    if (dup2(s.error_fd, 3) < 0) ChildFail(s, "error pipe");
    fcntl(3, F_SETFD, FD_CLOEXEC);
    keep = 4;
  }
  CloseFrom(keep);
  // The original error descriptor may be closed by now, so a failing exec has to report through
  // its duplicate at 3.
  ChildSetup rest = s;
  rest.error_fd = s.error_fd >= 0 ? 3 : -1;
  // The signal mask and ignored signals survive exec. Without this reset the program would start
  // with whatever the calling thread had blocked, and `ip` run by the guard would inherit its
  // ignored SIGPIPE.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  execv(s.argv[0], s.argv);
  ChildFail(rest, "exec");
}

// Waits up to `ms` for `pid` to end; async-signal-safe.
bool WaitPid(pid_t pid, int ms, int* status) {
  // Counts the 2 ms sleeps rather than reading a clock, so `ms` is a lower bound. With 0 it checks
  // exactly once.
  for (int waited = 0;; waited += 2) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = -1;
      return true;  // not ours any more (already reaped)
    }
    if (waited >= ms) return false;
    SleepMs(2);
  }
}

// Waits up to `ms`, then SIGKILLs; async-signal-safe.
int Reap(pid_t pid, int ms) {
  // Returns the raw wait status, or -1 if the process was already reaped elsewhere or did not end
  // even after SIGKILL. It can take up to `ms` plus kReapTimeoutMs.
  int status = -1;
  if (WaitPid(pid, ms, &status)) return status;
  kill(pid, SIGKILL);
  if (WaitPid(pid, kReapTimeoutMs, &status)) return status;
  return -1;
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137. Anything else,
// including the -1 of a lost status, gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Tries the fixed paths before PATH and returns the first executable one, or "" if there is none.
// Empty PATH entries are skipped: "/a::/b" adds "/a/ip" and "/b/ip", since the middle entry has
// end == start.
std::string FindIp() {
  std::vector<std::string> candidates = {"/usr/sbin/ip", "/sbin/ip"};
  if (const char* path = getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) candidates.push_back(p.substr(start, end - start) + "/ip");
      start = end + 1;
    }
  }
  for (const auto& c : candidates) {
    if (access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

// The search runs once per process; the static's initialisation makes concurrent first calls wait
// for it.
const std::string& IpPath() {
  static const std::string path = FindIp();
  return path;
}

// Runs `ip <args>` with `input` on its stdin; on failure `output` holds what
// it printed.
bool RunIp(const std::vector<std::string>& args, const std::string& input,
           std::string* output) {
  std::vector<std::string> full = {IpPath()};
  full.insert(full.end(), args.begin(), args.end());
  Argv argv(std::move(full));
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  ChildSetup setup;
  setup.argv = argv.get();
  setup.stdin_fd = in[0];
  setup.stdout_fd = out[1];
  setup.stderr_fd = out[1];
  pid_t pid = SpawnChild(setup);
  // The parent must drop its copy of the write end, or the read loop below would see no EOF when
  // `ip` exits and would run into the deadline.
  close(out[1]);
  close(in[0]);
  if (pid < 0) {
    close(out[0]);
    close(in[1]);
    if (output) *output = "fork failed";
    return false;
  }
  // Batches are far below the pipe's capacity, so this never blocks for long.
  SafeWrite(in[1], input.c_str());
  // `ip -b -` reads commands until EOF, so it finishes only after this close.
  close(in[1]);
  std::string text;
  // One deadline covers the whole read loop, however many chunks arrive. Reap then allows the
  // process as long again before killing it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIpTimeoutMs);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = Reap(pid, kIpTimeoutMs);
  bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && output) {
    *output = "ip";
    // Builds a message such as "ip netns del x: <what ip printed>", with trailing newlines cut so
    // that callers can embed it in a line of their own.
    for (const auto& a : args) *output += " " + a;
    *output += ": " + (text.empty() ? std::string("failed") : text);
    while (!output->empty() && output->back() == '\n') output->pop_back();
  }
  return ok;
}

// `ip netns` keeps one file per named namespace in /run/netns, so a stat answers without starting
// a process.
bool NamespaceExists(const std::string& name) {
  struct stat st;
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

std::string RandomHex(int digits) {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < digits; ++i) s += "0123456789abcdef"[rd() % 16];
  return s;
}

// Guard process: outlives the test process by as long as it takes to kill
// what the test started and delete its namespaces. The test process holds the
// only other end of its socket; EOF without "done" means the test died.
[[noreturn]] void GuardMain(int fd, pid_t* pids, size_t capacity,
                            const std::vector<Argv>& deletes) {
  // A session of its own and the ignored signals keep a Ctrl-C or hangup meant for the test from
  // ending the guard before it has cleaned up.
  setsid();
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  if (dup2(fd, 3) < 0) _exit(1);
  // Stdin and stdout go to /dev/null, so that a program reading the test's output through a pipe
  // need not wait for the guard to exit. Stderr is kept.
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
  }
  // This also closes the guard's inherited copy of the test's socket end. If it stayed open, the
  // guard would itself keep the connection alive and never see EOF.
  CloseFrom(4);
  size_t count = 0;
  char line[64];
  size_t used = 0;
  bool clean = false;
  for (;;) {
    char c;
    // Reads byte by byte, so a command may arrive split or joined with others. The commands are
    // "+<pid>", "-<pid>" and "done".
    ssize_t n = read(3, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c != '\n') {
      // Keeps at most 63 characters, leaving room for the terminator; the rest of a longer line is
      // dropped.
      if (used + 1 < sizeof(line)) line[used++] = c;
      continue;
    }
    line[used] = '\0';
    used = 0;
    if (strcmp(line, "done") == 0) {
      clean = true;
      break;
    }
    if (line[0] != '+' && line[0] != '-') continue;
    pid_t pid = 0;
    for (const char* p = line + 1; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
    if (pid <= 0) continue;
    if (line[0] == '+') {
      // Pids beyond the capacity are ignored, as the guard cannot allocate more memory after the
      // fork.
      if (count < capacity) pids[count++] = pid;
    } else {
      for (size_t i = 0; i < count; ++i) {
        // Fills the gap with the last entry, since order does not matter: removing 10 from {10,
        // 20, 30} leaves {30, 20}.
        if (pids[i] == pid) pids[i] = pids[--count];
      }
    }
  }
  if (!clean) {
    // Processes are killed before the namespaces are deleted, because a network namespace lives on
    // as long as a process is inside it.
    for (size_t i = 0; i < count; ++i) kill(pids[i], SIGKILL);
    for (const auto& argv : deletes) {
      ChildSetup setup;
      setup.argv = argv.get();
      setup.stdout_fd = 1;
      setup.stderr_fd = 1;
      pid_t pid = SpawnChild(setup);
      if (pid > 0) Reap(pid, kIpTimeoutMs);
    }
  }
  _exit(0);
}

// Tells the guard process which pids to kill should the test process die.
// Its mutex is the innermost lock of the harness.
class Guard {
 public:
  // Forks the guard; it will delete `namespaces` if the test process dies.
  static std::shared_ptr<Guard> Start(const std::vector<std::string>& namespaces) {
    // The argv arrays and the pid table are built before the fork, since the guard may not
    // allocate. Its copy of this memory stays valid because GuardMain never returns.
    std::vector<Argv> deletes;
    for (const auto& ns : namespaces) deletes.emplace_back(std::vector<std::string>{IpPath(), "netns", "del", ns});
    std::vector<pid_t> pids(kMaxGuardedPids);
    int sv[2];
    // Close-on-exec keeps the test's end out of programs it executes; one that held a copy would
    // hide the test's death from the guard.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    pid_t pid = fork();
    if (pid == 0) GuardMain(sv[1], pids.data(), pids.size(), deletes);
    close(sv[1]);
    if (pid < 0) {
      close(sv[0]);
      return nullptr;
    }
    return std::shared_ptr<Guard>(new Guard(pid, sv[0]));
  }

  ~Guard() { Finish(); }

  void Track(pid_t pid) { Tell("+" + std::to_string(pid)); }
  void Untrack(pid_t pid) { Tell("-" + std::to_string(pid)); }

  // The test cleaned up itself: dismiss the guard and reap it.
  void Finish() {
    // Closing fd_ makes a second call return at once, so both Cleanup and the destructor may call
    // this. Track and Untrack also become no-ops, which matters because a State can outlive its
    // Netns and still untrack its pid.
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    TellLocked("done");
    close(fd_);
    fd_ = -1;
    Reap(pid_, kReapTimeoutMs);
  }

 private:
  Guard(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  // The lock covers the whole line, so commands from several threads cannot interleave on the
  // socket.
  void Tell(const std::string& word) {
    std::lock_guard<std::mutex> lock(mu_);
    TellLocked(word);
  }
  void TellLocked(const std::string& word) {
    if (fd_ < 0) return;
    std::string line = word + "\n";
    size_t off = 0;
    while (off < line.size()) {
      // MSG_NOSIGNAL turns a dead guard into an error return; otherwise SIGPIPE could end the test
      // process.
      ssize_t n = send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  const pid_t pid_;
  std::mutex mu_;
  int fd_;
};

}  // namespace

// Finds out by trying: it creates a namespace with a bridge and a veth pair, then deletes it. The
// result is computed once per process and later calls reuse it. An empty reason means supported,
// so `why` is cleared on success.
bool NetnsSupported(std::string* why) {
  static const std::string reason = [] {
    if (IpPath().empty()) return std::string("`ip` from iproute2 not found");
    std::string ns = "orlt-probe-" + std::to_string(getpid()) + "-" + RandomHex(6);
    // Started before the probe namespace exists, so there is no moment at which a dying test would
    // leave it behind.
    auto guard = Guard::Start({ns});
    if (!guard) return std::string("cannot fork");
    std::string out;
    bool ok = RunIp({"netns", "add", ns}, "", &out) &&
              RunIp({"-n", ns, "-b", "-"},
                    "link add b0 type bridge mcast_snooping 0\n"
                    "link add v0 type veth peer name v1\n",
                    &out);
    RunIp({"netns", "del", ns}, "", nullptr);
    if (ok) return std::string();
    return (geteuid() != 0 ? "needs root; " : "") + std::string("cannot create namespaces and links: ") + out;
  }();
  if (why) *why = reason;
  return reason.empty();
}

// ---------------------------------------------------------------------------

// Shared by the DeviceProcess and the Netns that started it, so either may go
// first. Locks: `stdin_mu` and `mu` are never held together; `mu` may be held
// while taking the guard's mutex, which takes nothing after it, so no cycle
// can form.
struct DeviceProcess::State {
  pid_t pid = -1;
  int stdout_fd = -1;
  // A pipe whose only use is to wake the reader thread out of poll when the State is destroyed.
  int stop_r = -1, stop_w = -1;
  std::shared_ptr<Guard> guard;
  std::thread reader;

  // Writers to stdin take only this, so a device that stops reading
  // cannot hold up Expect or Kill.
  std::mutex stdin_mu;
  int stdin_fd = -1;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool reaped = false;
  int exit_code = -1;
  // `lines` and `taken` have the same length and only grow. taken[i] is set once Expect has
  // returned lines[i].
  std::vector<std::string> lines;
  std::vector<bool> taken;
  // Set when the reader stops for whatever reason; no line is added after that.
  bool eof = false;

  // Splits the output into lines as it arrives: "rea" then "dy\nx" stores "ready" and keeps "x"
  // until more comes. At EOF an unterminated rest is stored as a last line; on a stop request it
  // is dropped.
  void ReadLoop() {
    std::string partial;
    for (;;) {
      pollfd p[2] = {{stdout_fd, POLLIN, 0}, {stop_r, POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) break;
      char buf[4096];
      ssize_t n = read(stdout_fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (n <= 0) {
        if (!partial.empty()) Push(partial);
        break;
      }
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        Push(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      changed.notify_all();
    }
    // The loop's own lock_guard was released on leaving its body, so taking mu again here cannot
    // deadlock.
    std::lock_guard<std::mutex> lock(mu);
    eof = true;
    changed.notify_all();
  }
  void Push(const std::string& line) {
    lines.push_back(line);
    taken.push_back(false);
  }

  // Polls for the exit; true once reaped. Requires mu.
  bool TryReapLocked() {
    if (reaped) return true;
    if (pid <= 0) {  // never started: kill(-1)/waitpid(-1) would hit others
      reaped = true;
      return true;
    }
    int status;
    // Until this call succeeds the kernel keeps the pid reserved, even if the process has ended.
    // Signal relies on that: it checks and kills under the same lock, so it cannot hit an
    // unrelated process with a reused pid.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    reaped = true;
    exit_code = r == pid ? DecodeStatus(status) : -1;
    // The pid may be reused from now on, so the guard must no longer kill it.
    if (guard) guard->Untrack(pid);
    return true;
  }

  // Takes mu only for each check, so Expect, Signal and the reader can work in between. A timeout
  // of 0 still checks once, which DeviceFixture::TearDown uses to ask whether a device has already
  // exited.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (TryReapLocked()) return exit_code;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      SleepMs(2);
    }
  }

  bool Signal(int sig) {
    std::lock_guard<std::mutex> lock(mu);
    if (TryReapLocked()) return false;
    return kill(pid, sig) == 0;
  }

  // The device sees EOF, as the parent keeps no other copy of this end. May wait for a Send in
  // progress, which holds stdin_mu for up to kSendTimeoutMs.
  void CloseStdin() {
    std::lock_guard<std::mutex> lock(stdin_mu);
    if (stdin_fd >= 0) close(stdin_fd);
    stdin_fd = -1;
  }

  // Kills and reaps the process; idempotent.
  void Terminate() {
    Signal(SIGKILL);
    if (!WaitFor(std::chrono::milliseconds(kReapTimeoutMs))) {
      std::fprintf(stderr, "netns harness: pid %d did not end after SIGKILL\n", pid);
    }
  }

  // The order matters. The process is ended first; the reader is then woken through the stop pipe,
  // because a descendant of the device could still hold stdout open and delay EOF. The descriptors
  // are closed only after the join, since the reader polls them until then.
  ~State() {
    Terminate();
    if (reader.joinable()) {
      SafeWrite(stop_w, "x");
      reader.join();
    }
    CloseStdin();
    for (int fd : {stdout_fd, stop_r, stop_w}) {
      if (fd >= 0) close(fd);
    }
  }
};

DeviceProcess::DeviceProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

DeviceProcess::~DeviceProcess() = default;

pid_t DeviceProcess::pid() const { return state_->pid; }

// Stdin is a socket, which allows non-blocking sends without SIGPIPE. One deadline covers the
// whole line; after a false return, part of the line may already have been delivered.
bool DeviceProcess::Send(const std::string& line) {
  std::string data = line + "\n";
  std::lock_guard<std::mutex> lock(state_->stdin_mu);
  int fd = state_->stdin_fd;
  if (fd < 0) return false;
  size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // The result is not needed: the next send shows whether there is room, and the deadline
      // check ends the wait.
      poll(&p, 1, left);
      continue;
    }
    return false;
  }
  return true;
}

void DeviceProcess::CloseStdin() { state_->CloseStdin(); }

// Returns the oldest line with this prefix that no earlier call has returned, and marks it taken.
// Lines that do not match stay available: after "a1" and "b1", Expect("b") gives "b1" and a later
// Expect("a") still gives "a1". An empty prefix matches any line.
std::optional<std::string> DeviceProcess::Expect(const std::string& prefix,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(state_->mu);
  size_t checked = 0;
  for (;;) {
    for (; checked < state_->lines.size(); ++checked) {
      if (!state_->taken[checked] && state_->lines[checked].compare(0, prefix.size(), prefix) == 0) {
        state_->taken[checked] = true;
        return state_->lines[checked];
      }
    }
    // Tested after the scan, so lines printed just before the device exited can still match; after
    // that there is nothing to wait for.
    if (state_->eof) return std::nullopt;
    // A line may arrive just as the wait times out. The size comparison then sends the loop round
    // once more to look at it before giving up.
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        checked == state_->lines.size()) {
      return std::nullopt;
    }
  }
}

// A copy of all lines so far, including those Expect has already returned.
std::vector<std::string> DeviceProcess::Lines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lines;
}

bool DeviceProcess::Kill(int sig) { return state_->Signal(sig); }

std::optional<int> DeviceProcess::Wait(std::chrono::milliseconds timeout) {
  return state_->WaitFor(timeout);
}

// ---------------------------------------------------------------------------

// `mu` guards `procs`; it is never held while a process is signalled or
// waited for, so it nests with no other lock.
struct Netns::Impl {
  bool ok = false;
  std::string error;
  std::string hub;
  std::vector<std::string> names;  // device namespaces
  std::vector<int> ns_fds;
  std::vector<int> uts_fds;  // one UTS namespace per device, kept by its descriptor
  std::shared_ptr<Guard> guard;
  std::mutex mu;
  std::vector<std::weak_ptr<DeviceProcess::State>> procs;

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  bool Build(int devices) {
    if (devices < 1 || devices > kMaxDevices) {
      return Fail("device count must be 1.." + std::to_string(kMaxDevices));
    }
    std::string why;
    if (!NetnsSupported(&why)) return Fail(why);
    static std::atomic<int> counter{0};
    // The pid separates concurrent test processes, the counter separates Netns objects within one,
    // and the random part avoids leftovers of an earlier process with the same pid.
    std::string prefix = "orlt-" + std::to_string(getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)) + "-" + RandomHex(6);
    hub = prefix + "-hub";
    for (int i = 0; i < devices; ++i) names.push_back(prefix + "-d" + std::to_string(i));
    std::vector<std::string> all = names;
    all.push_back(hub);
    // The names are recorded and the guard started before anything is created, so a failure or
    // death halfway through is still cleaned up.
    guard = Guard::Start(all);
    if (!guard) return Fail("cannot start the guard process: " + std::string(strerror(errno)));

    // With two devices the hub gets br0 with ports p0 and p1, whose peers are the orl0 of device 0
    // and of device 1. The namespaces come first because the links name them as targets. With
    // snooping off, the bridge floods multicast to all ports instead of filtering it by group
    // membership.
    std::string adds = "netns add " + hub + "\n";
    std::string links = "link add br0 type bridge mcast_snooping 0\nlink set br0 up\n";
    for (int i = 0; i < devices; ++i) {
      std::string port = "p" + std::to_string(i);
      adds += "netns add " + names[i] + "\n";
      links += "link add " + port + " type veth peer name " + kDeviceLink + " netns " + names[i] +
               "\nlink set " + port + " master br0 up\n";
    }
    std::string out;
    if (!RunIp({"-b", "-"}, adds, &out)) return Fail(out);
    if (!RunIp({"-n", hub, "-b", "-"}, links, &out)) return Fail(out);
    for (int i = 0; i < devices; ++i) {
      std::string dev = kDeviceLink;
      // The multicast route comes last because the kernel refuses a route through a link that is
      // down.
      std::string setup = "link set lo up\naddr add " + AddressOf(i) + "/24 dev " + dev +
                          "\nlink set " + dev + " up\nroute add 224.0.0.0/4 dev " + dev + "\n";
      if (!RunIp({"-n", names[i], "-b", "-"}, setup, &out)) return Fail(out);
      int fd = open(("/run/netns/" + names[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail("cannot open namespace " + names[i] + ": " + strerror(errno));
      ns_fds.push_back(fd);
      const int uts = NewUtsNamespace(HostNameOf(i));
      if (uts < 0) {
        return Fail("cannot make the UTS namespace of device " + std::to_string(i) + ": " +
                    strerror(errno));
      }
      uts_fds.push_back(uts);
    }
    return true;
  }

  // A UTS namespace with `host_name`, made on a thread of its own (unshare
  // changes only the calling thread) and kept alive by the returned
  // descriptor; -1 with errno on failure.
  static int NewUtsNamespace(const std::string& host_name) {
    int fd = -1, error = 0;
    std::thread maker([&] {
      if (unshare(CLONE_NEWUTS) != 0 || sethostname(host_name.data(), host_name.size()) != 0) {
        error = errno;
        return;
      }
      // thread-self, because /proc/self would name the namespace of the main thread. The open
      // descriptor keeps the namespace alive after this thread ends.
      fd = open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
      if (fd < 0) error = errno;
    });
    maker.join();
    // errno is per thread, so the maker's value is carried over for the caller to print.
    errno = error;
    return fd;
  }

  static std::string AddressOf(int device) { return "10.77.0." + std::to_string(device + 1); }
  static std::string HostNameOf(int device) { return "dev" + std::to_string(device); }

  // Also runs after a failed Build, so it must cope with any partial state: empty names and
  // namespaces that were never created are skipped.
  void Cleanup() {
    std::vector<std::shared_ptr<DeviceProcess::State>> live;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& w : procs) {
        // Collects strong references under the lock and terminates outside it, as each process may
        // take seconds to end. A DeviceProcess the test still holds stays usable, but its process
        // is gone.
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
      procs.clear();
    }
    for (auto& s : live) s->Terminate();
    for (int fd : ns_fds) close(fd);
    ns_fds.clear();
    for (int fd : uts_fds) close(fd);
    uts_fds.clear();
    std::vector<std::string> all = names;
    all.push_back(hub);
    for (const auto& ns : all) {
      if (ns.empty() || !NamespaceExists(ns)) continue;
      std::string out;
      if (!RunIp({"netns", "del", ns}, "", &out)) std::fprintf(stderr, "netns harness: %s\n", out.c_str());
    }
    // Dismissed last: until here the guard would still finish the work if the test died during
    // cleanup.
    if (guard) guard->Finish();
  }
};

Netns::Netns(int devices) : impl_(new Impl) {
  impl_->ok = impl_->Build(devices);
  // A failed build is cleaned up at once, and the destructor then skips it. Only the error text is
  // left to read, and size() reports 0.
  if (!impl_->ok) impl_->Cleanup();
}

Netns::~Netns() {
  if (impl_->ok) impl_->Cleanup();
}

bool Netns::ok() const { return impl_->ok; }
const std::string& Netns::error() const { return impl_->error; }
int Netns::size() const { return impl_->ok ? static_cast<int>(impl_->names.size()) : 0; }

const std::string& Netns::Name(int device) const {
  // A static, so the returned reference stays valid for an index out of range.
  static const std::string none;
  if (device < 0 || device >= size()) return none;
  return impl_->names[static_cast<size_t>(device)];
}

std::string Netns::Address(int device) const { return Impl::AddressOf(device); }
std::string Netns::Interface(int) const { return kDeviceLink; }
std::string Netns::HostName(int device) const { return Impl::HostNameOf(device); }

std::unique_ptr<DeviceProcess> Netns::Start(int device, const std::vector<std::string>& argv) {
  return Start(device, argv, StartOptions());
}

std::unique_ptr<DeviceProcess> Netns::Start(int device, const std::vector<std::string>& argv,
                                            const StartOptions& options) {
  // The path must be absolute because execv does not search PATH.
  if (device < 0 || device >= size() || argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    std::fprintf(stderr, "netns harness: Start needs a device of this Netns and an absolute path\n");
    return nullptr;
  }
  // From here on the State owns the parent's ends. Each early return closes only the child's ends
  // by hand and leaves the rest to ~State.
  auto state = std::make_shared<DeviceProcess::State>();
  int in[2], out[2], err[2], stop[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return nullptr;
  state->stdin_fd = in[0];
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[1]);
    return nullptr;
  }
  state->stdout_fd = out[0];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(in[1]);
    close(out[1]);
    return nullptr;
  }
  state->stop_r = stop[0];
  state->stop_w = stop[1];
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[1]);
    close(out[1]);
    return nullptr;
  }
  Argv args(argv);
  ChildSetup setup;
  setup.argv = args.get();
  setup.ns_fd = impl_->ns_fds[static_cast<size_t>(device)];
  setup.uts_fd = impl_->uts_fds[static_cast<size_t>(device)];
  // A host name in the options wins over uts_fd in SpawnChild: the process gets a new UTS
  // namespace of its own, and the device's shared one keeps its name.
  if (!options.host_name.empty()) setup.host_name = options.host_name.c_str();
  setup.stdin_fd = in[1];
  setup.stdout_fd = out[1];
  setup.error_fd = err[1];
  setup.die_with = getpid();
  // The guard learns the pid only after fork; the child dies with this
  // thread (PR_SET_PDEATHSIG) should the test die in between.
  pid_t pid = SpawnChild(setup);
  close(in[1]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(err[0]);
    return nullptr;
  }
  state->pid = pid;
  state->guard = impl_->guard;
  impl_->guard->Track(pid);
  // EOF on the error pipe means exec succeeded.
  int child_errno = 0;
  pollfd p{err[0], POLLIN, 0};
  // Only errno bytes count as failure. EOF makes read return 0, and a poll that times out is taken
  // as started.
  bool failed = poll(&p, 1, kReapTimeoutMs) > 0 && read(err[0], &child_errno, sizeof(child_errno)) > 0;
  close(err[0]);
  if (failed) return nullptr;  // State's destructor reaps the child
  // The thread gets a plain pointer on purpose. A shared_ptr would keep the State alive from
  // inside its own reader, so ~State, which stops that thread, would not run. The pointer stays
  // valid because ~State joins first.
  DeviceProcess::State* raw = state.get();
  raw->reader = std::thread([raw] { raw->ReadLoop(); });
  {
    // The Netns only observes; the process object owns its state.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->procs.push_back(state);
  }
  return std::unique_ptr<DeviceProcess>(new DeviceProcess(std::move(state)));
}

void Netns::RunIn(int device, const std::function<void()>& fn) {
  if (device < 0 || device >= size()) {
    ADD_FAILURE() << "RunIn: no device " << device;
    return;
  }
  int fd = impl_->ns_fds[static_cast<size_t>(device)];
  int uts_fd = impl_->uts_fds[static_cast<size_t>(device)];
  int error = 0;
  // setns changes only the calling thread, so a separate one enters the namespaces and the test's
  // thread stays outside. Sockets that `fn` opens belong to the device's network. The caller
  // blocks until `fn` returns; an exception leaving `fn` would end the process.
  std::thread t([&] {
    if (setns(fd, CLONE_NEWNET) != 0 || setns(uts_fd, CLONE_NEWUTS) != 0) {
      error = errno;
      return;
    }
    fn();
  });
  t.join();
  if (error != 0) ADD_FAILURE() << "RunIn: cannot enter " << Name(device) << ": " << strerror(error);
}

// The mutex keeps lines from several threads whole. The flush is needed because stdout is a pipe
// here and thus fully buffered: without it, an Expect in the test could wait for a line still held
// in the device's buffer.
void EmitLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace orlith_test
