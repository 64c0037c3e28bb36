// The supervisor of worker processes, and the settings of the serving layer. The parent keeps the
// listening socket and its children, and takes every signal it handles synchronously (blocked,
// then sigwaitinfo), so no handler ever races with the table of workers. Workers tell the parent
// that their start-up succeeded with one real-time signal and wait for another before they serve,
// so that "Starting." precedes every request line. Process-wide state, as the servers have.

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "axo/nub.h"
#include "axo/protocol.h"
#include "serve/serve.h"
#include "serve/serve_balance.h"
#include "util/clock.h"

namespace axo::serve {

namespace {

// How long stopped workers get to end before they are killed.
constexpr int64_t kStopGraceMs = 5000;
// How soon a worker that could not be started (fork failed) is tried again.
constexpr int64_t kRetryMs = 1000;

struct Worker {
  pid_t pid;  // 0: the slot waits for a worker
  bool ready;
};

Worker workers[kMaxWorkers];
int worker_count;
pid_t parent;
const Service* service;
int listening;
// Whether "Starting." was written: from then on a worker serves as soon as it is ready.
bool announced;
// One flag per slot, shared with the workers: 1 while its worker waits with no connection. Each
// worker writes its own; the parent clears the slot of a worker that ended. Null when the memory
// could not be had: then no worker defers to another.
unsigned char* free_flags;
// In a worker: its slot.
int own_slot = -1;

// Dispositions and mask as the server had them before the supervisor took over; workers return to
// them.
sigset_t original_mask;
struct sigaction original_hup, original_chld;

int ready_signal() { return SIGRTMIN; }
int go_signal() { return SIGRTMIN + 1; }

// The signals that the parent waits for.
sigset_t handled() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, ready_signal());
  return set;
}

sigset_t only(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  return set;
}

Worker* find(pid_t pid) {
  for (int i = 0; i < worker_count; ++i)
    if (workers[i].pid == pid) return &workers[i];
  return nullptr;
}

[[noreturn]] void worker_main() {
  // A worker does not outlive its supervisor.
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  // Stopped by the parent: no "Stopping." and no removal here, those are the parent's.
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGCHLD, &original_chld, nullptr);
  // A SIGHUP passed on is for a handler the server may set; without one it must not end the worker.
  action = original_hup;
  if (action.sa_handler == SIG_DFL) action.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &action, nullptr);
  sigset_t waiting = original_mask;
  sigaddset(&waiting, go_signal());
  sigprocmask(SIG_SETMASK, &waiting, nullptr);

  const int init = service->init != nullptr ? service->init() : 0;
  if (init != 0) _exit(init);
  // Ready and holding nothing: the others leave new connections to it from now on, also in the
  // moment before it is told to go.
  balance::note_free(true);
  (void)sigqueue(parent, ready_signal(), sigval{});
  const sigset_t go = only(go_signal());
  while (sigwaitinfo(&go, nullptr) < 0) {
  }
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  _exit(service->serve(listening));
}

[[nodiscard]] bool start(Worker* w) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    own_slot = static_cast<int>(w - workers);
    worker_main();
  }
  w->pid = pid;
  w->ready = false;
  return true;
}

void note_ready(pid_t pid) {
  Worker* w = find(pid);
  if (w == nullptr || w->ready) return;
  w->ready = true;
  if (announced) kill(pid, go_signal());
}

// Takes the ready signals already sent: a worker may have become ready just before it ended.
void take_ready_signals() {
  const sigset_t set = only(ready_signal());
  const timespec now = {0, 0};
  siginfo_t info;
  while (sigtimedwait(&set, &info, &now) > 0) note_ready(info.si_pid);
}

void announce_when_all_ready() {
  if (announced) return;
  for (int i = 0; i < worker_count; ++i)
    if (!workers[i].ready) return;
  if (service->started != nullptr) service->started();
  announced = true;
  for (int i = 0; i < worker_count; ++i) kill(workers[i].pid, go_signal());
}

int live_workers() {
  int n = 0;
  for (int i = 0; i < worker_count; ++i) n += workers[i].pid > 0;
  return n;
}

// Reaps every worker that has ended; calls `ended` for each with its slot (emptied), its process
// id and its wait status.
template <typename F>
void reap(F ended) {
  int wstatus;
  pid_t pid;
  while ((pid = waitpid(-1, &wstatus, WNOHANG)) > 0) {
    Worker* w = find(pid);
    if (w == nullptr) continue;
    w->pid = 0;
    if (free_flags != nullptr) __atomic_store_n(&free_flags[w - workers], 0, __ATOMIC_RELAXED);
    ended(*w, pid, wstatus);
  }
}

// Stops every worker: SIGTERM, a grace period, then SIGKILL for the ones still there.
void stop_workers() {
  for (int i = 0; i < worker_count; ++i)
    if (workers[i].pid > 0) kill(workers[i].pid, SIGTERM);
  const int64_t deadline = util::monotonic_ms() + kStopGraceMs;
  const sigset_t child = only(SIGCHLD);
  for (;;) {
    reap([](const Worker&, pid_t, int) {});
    if (live_workers() == 0) return;
    const int64_t left = deadline - util::monotonic_ms();
    if (left <= 0) break;
    const timespec wait = {static_cast<time_t>(left / 1000),
                           static_cast<long>(left % 1000) * 1000000};
    (void)sigtimedwait(&child, nullptr, &wait);
  }
  for (int i = 0; i < worker_count; ++i) {
    if (workers[i].pid <= 0) continue;
    kill(workers[i].pid, SIGKILL);
    while (waitpid(workers[i].pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    workers[i].pid = 0;
  }
}

void report_end(pid_t pid, int wstatus, const char* what) {
  char pid_text[24], number[24];
  pid_text[fmt_udec(pid_text, static_cast<uint64_t>(pid))] = 0;
  const bool killed = WIFSIGNALED(wstatus);
  const int n = killed ? WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
  number[fmt_udec(number, static_cast<uint64_t>(n))] = 0;
  msg_common("worker ", pid_text, killed ? " killed by signal " : " ended with status ", number,
             what, nullptr, 0);
}

}  // namespace

int64_t parse_budget(const char* text, int64_t fallback) noexcept {
  if (text == nullptr) return fallback;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '-') return fallback;  // strtoul would wrap it to a huge number
  char* end;
  errno = 0;
  const unsigned long n = strtoul(text, &end, 10);
  if (n == 0 || *end != 0) return fallback;
  if (errno == ERANGE || n > static_cast<unsigned long>(kMaxBudgetMs)) return kMaxBudgetMs;
  return static_cast<int64_t>(n);
}

int parse_workers(const char* text) noexcept {
  if (text == nullptr) return 1;
  uint64_t n;
  const char* end = strtou(text, &n);
  if (end == text || *end != 0 || n < 1 || n > kMaxWorkers) return 0;
  return static_cast<int>(n);
}

int workers_setting() noexcept {
  const int n = parse_workers(getenv("AXO_WORKERS"));
  if (n == 0)
    msg_die(1, "error: AXO_WORKERS must be a number from 1 to 256", nullptr, nullptr, nullptr,
            nullptr, nullptr, 0);
  return n;
}

namespace balance {

void note_free(bool free) noexcept {
  if (free_flags != nullptr && own_slot >= 0)
    __atomic_store_n(&free_flags[own_slot], free ? 1 : 0, __ATOMIC_RELAXED);
}

bool in_worker() noexcept { return own_slot >= 0; }

bool another_is_free() noexcept {
  if (free_flags == nullptr || own_slot < 0) return false;
  for (int i = 0; i < worker_count; ++i)
    if (i != own_slot && __atomic_load_n(&free_flags[i], __ATOMIC_RELAXED) != 0) return true;
  return false;
}

}  // namespace balance

int run_workers(int count, int listener, const Service& what) noexcept {
  worker_count = count < kMaxWorkers ? count : kMaxWorkers;
  void* shared =
      mmap(nullptr, kMaxWorkers, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  free_flags = shared == MAP_FAILED ? nullptr : static_cast<unsigned char*>(shared);
  service = &what;
  listening = listener;
  parent = getpid();
  announced = false;

  // Ended workers must stay to be reaped, whatever disposition the server inherited.
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &action, &original_chld);
  sigaction(SIGHUP, nullptr, &original_hup);
  sigset_t blocked = handled();
  sigaddset(&blocked, go_signal());
  sigprocmask(SIG_BLOCK, &blocked, &original_mask);

  int result = ERR_IO;
  for (int i = 0; i < worker_count; ++i) {
    if (!start(&workers[i])) {
      msg_error("Could not start a worker", nullptr, nullptr, nullptr, nullptr, nullptr, 1);
      stop_workers();
      return ERR_IO;
    }
  }

  const sigset_t set = handled();
  bool failed = false;
  for (;;) {
    siginfo_t info;
    int sig;
    bool waiting = false;
    for (int i = 0; i < worker_count; ++i) waiting |= workers[i].pid == 0;
    if (waiting) {
      const timespec retry = {kRetryMs / 1000, (kRetryMs % 1000) * 1000000};
      sig = sigtimedwait(&set, &info, &retry);
    } else {
      sig = sigwaitinfo(&set, &info);
    }

    if (sig == SIGINT || sig == SIGTERM) {
      stop_workers();
      remove_unix_socket();
      if (service->stopped != nullptr) service->stopped();
      _exit(0);
    }
    if (sig == SIGHUP) {
      for (int i = 0; i < worker_count; ++i)
        if (workers[i].pid > 0) kill(workers[i].pid, SIGHUP);
    } else if (sig == ready_signal()) {
      note_ready(info.si_pid);
    } else if (sig == SIGCHLD) {
      take_ready_signals();
      reap([&](const Worker& w, pid_t pid, int wstatus) {
        if (w.ready) {
          report_end(pid, wstatus, "; starting another");
          return;
        }
        // A worker that could not start stops the server with the status it ended with, as a
        // single server would.
        failed = true;
        if (WIFEXITED(wstatus)) {
          result = WEXITSTATUS(wstatus);
        } else {
          report_end(pid, wstatus, " during its start-up");
          result = ERR_IO;
        }
      });
      if (failed) {
        stop_workers();
        return result;
      }
    }
    // Fills the slots of ended workers, and retries the ones that could not be started.
    for (int i = 0; i < worker_count; ++i) {
      if (workers[i].pid != 0) continue;
      if (!start(&workers[i]))
        msg_error("Could not start a worker", nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    }
    announce_when_all_ready();
  }
}

}  // namespace axo::serve
