/*
 * Runs external programs as child processes. run_tool takes one from start to reap: it spawns the
 * child with pipes, polls them together with a pidfd, passes output times and CPU readings to
 * ProgressWatch, and kills the child's group once a stop is requested or a limit is reached.
 * ToolProcess instead hands its owner a running child and the read end of its output, and kills
 * and reaps the child at the latest in its destructor. On both paths the child is unregistered
 * before waitpid frees its pid.
 */
#include "core/process.h"

#include "platform/child_process.h"
#include "platform/process_cpu.h"
#include "core/thread_priority.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ruze::core {
namespace {

void unregister_child(pid_t pid) { platform::forget_child(pid); }

void kill_group(pid_t pid) { platform::kill_child_group(pid); }

// Owns one descriptor. With copying off, ownership passes by hand: the new owner takes the number
// and the old fd is set to -1, or it would be closed twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Sink {
    Fd fd;
    std::string* buf = nullptr;
    std::size_t cap = 0;
    bool keep_tail = false;
    bool* truncated = nullptr;
    const std::function<void(const char*, std::size_t)>* stream = nullptr;

    bool moved = false;  // bytes came since the owner last looked

    // Reads what is available; false at end of file or on a hard error.
    bool drain() {
        // Reads until the pipe is empty, so the descriptor must be non-blocking: on a blocking one
        // the last read would hold up the caller's checks for stops and limits.
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
            if (n > 0) {
                moved = true;
                append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
    }

    void append(const char* p, std::size_t n) {
        // With a callback set, the bytes go to it alone: buf stays empty, and cap and truncated
        // play no part.
        if (stream && *stream) {
            (*stream)(p, n);
            return;
        }
        if (!keep_tail) {
            // Keeps the first cap bytes: with cap 10 and 8 held, a chunk of 5 adds 2 and sets
            // truncated. The rest is still read and dropped, so the child never blocks on a full
            // pipe.
            std::size_t room = buf->size() < cap ? cap - buf->size() : 0;
            if (n > room && truncated) *truncated = true;
            buf->append(p, n < room ? n : room);
            return;
        }
        buf->append(p, n);
        // Keeps the last cap bytes: with cap 10, 8 held and 5 new make 13, and the oldest 3 go.
        if (buf->size() > cap) buf->erase(0, buf->size() - cap);
    }
};

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

std::string sys_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Starts the child (own process group, standard input from /dev/null, each output to its pipe's
// write end or /dev/null when -1, nothing else inherited, killed with the application) and
// registers it for kill_all. Returns 0 or the system's error number.
int spawn_child(const ToolCommand& cmd, int out_w, int err_w, pid_t& pid) {
    return platform::spawn_child(platform::ChildSpec{cmd.program, cmd.args, out_w, err_w}, pid);
}

}  // namespace

// CPU readings are spaced at an eighth of the stall limit, within 50 ms and 2 s: a limit of 10 s
// gives 1.25 s, one of 60 s gives 2 s instead of 7.5 s.
ProgressWatch::ProgressWatch(const RunLimits& limits, TimePoint started)
    : limits_(limits),
      interval_(std::clamp(limits.stall / 8, std::chrono::milliseconds(50), std::chrono::milliseconds(2000))),
      started_(started),
      last_progress_(started),
      last_reading_(started) {}

void ProgressWatch::output(TimePoint now) { last_progress_ = std::max(last_progress_, now); }

// Asks for a reading only after a quiet interval, since recent output already proves progress; a
// child that keeps writing costs no CPU lookups.
bool ProgressWatch::wants_cpu(TimePoint now) const {
    if (limits_.stall.count() <= 0) return false;
    const auto quiet = now - last_progress_;
    if (quiet < interval_) return false;
    // A stall is only called once a reading taken after it fell due shows nothing new.
    if (quiet >= limits_.stall && last_reading_ < last_progress_ + limits_.stall) return true;
    return now - last_reading_ >= interval_;
}

void ProgressWatch::cpu(TimePoint now, std::optional<std::uint64_t> used) {
    // Moves on even when no usage could be read; otherwise reached() would wait forever for a
    // reading and never call the stall.
    last_reading_ = std::max(last_reading_, now);
    if (!used) return;
    // The time a member used goes to its parent when it is reaped, or is lost with a member that
    // another process reaps: only a rise over the last reading is progress.
    if (have_used_ && *used > last_used_) last_progress_ = std::max(last_progress_, now);
    // Follows drops too, so progress is measured from the latest reading: after 500, 300, a
    // reading of 320 counts. The first reading only sets the base.
    last_used_ = *used;
    have_used_ = true;
}

// The total limit is tested first and wins when both are due. With a stall limit of 8 s and the
// last progress at 2 s, a stall needs a reading taken at 10 s or later that showed no rise.
LimitHit ProgressWatch::reached(TimePoint now) const {
    if (limits_.total.count() > 0 && now - started_ >= limits_.total) return LimitHit::Total;
    if (limits_.stall.count() > 0 && now - last_progress_ >= limits_.stall &&
        last_reading_ >= last_progress_ + limits_.stall)
        return LimitHit::Stall;
    return LimitHit::None;
}

// Uses the largest unit that divides evenly, with minutes only from two up: 7200000 gives "2 h",
// 5400000 "90 min", 60000 "60 s" and 1500 "1.5 s".
std::string duration_text(std::chrono::milliseconds length) {
    const long long ms = length.count();
    char amount[32];
    if (ms >= 3600000 && ms % 3600000 == 0)
        std::snprintf(amount, sizeof amount, "%lld h", ms / 3600000);
    else if (ms >= 120000 && ms % 60000 == 0)
        std::snprintf(amount, sizeof amount, "%lld min", ms / 60000);
    else if (ms % 1000 == 0)
        std::snprintf(amount, sizeof amount, "%lld s", ms / 1000);
    else
        std::snprintf(amount, sizeof amount, "%.3g s", static_cast<double>(ms) / 1000.0);
    return amount;
}

std::string time_limit_text(LimitHit hit, std::chrono::milliseconds length) {
    return std::string(kStoppedAtTimeLimit) + (hit == LimitHit::Stall ? ": no progress for " : ": no answer within ") +
           duration_text(length);
}

// Searches the whole text, so a time limit is still recognised after callers have wrapped the
// message in their own words.
bool stopped_at_time_limit(const std::string& error_text) {
    return error_text.find(kStoppedAtTimeLimit) != std::string::npos;
}

std::size_t live_tool_process_count() { return platform::live_child_count(); }

void kill_all_tool_processes() { platform::kill_all_children(); }

namespace {
std::atomic<int> g_background_tool_nice{10};
}  // namespace

void set_background_tool_nice(int nice) { g_background_tool_nice = nice; }

// On Linux a nice value belongs to one thread: this reaches the child's main thread and what that
// starts later, not threads already running. A failure is ignored and the tool keeps its priority.
void lower_tool_priority(pid_t pid) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), g_background_tool_nice.load());
}

bool raise_tool_priority(pid_t pid) {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kPacingNice) == 0;
}

// Blocks the calling thread until the child is reaped, and runs on_start and on_out on that
// thread. A failure before the child starts returns with only error set.
ToolRun run_tool(const ToolCommand& cmd, std::stop_token stop) {
    ToolRun run;
    if (stop.stop_requested()) {
        run.outcome = ToolRun::Outcome::Aborted;
        return run;
    }

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of children that other threads start meanwhile; a
    // stray write end there would hold back the end of file.
    if (cmd.out == Stream::Capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        run.error = sys_text(errno);
        return run;
    }
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (cmd.err == Stream::Capture && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        run.error = sys_text(errno);
        return run;
    }
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    pid_t pid = -1;
    if (int rc = spawn_child(cmd, out_w.fd, err_w.fd, pid); rc != 0) {
        run.error = sys_text(rc);
        return run;
    }
    // Our copies of the write ends must go, or the pipes would never report end of file after the
    // child closes its own.
    out_w.reset();
    err_w.reset();

    if (cmd.on_start) cmd.on_start(pid);

    Sink sinks[2];
    int nsinks = 0;
    auto add_sink = [&](Fd& read_end, std::string& buf, std::size_t cap, bool keep_tail, bool* truncated) {
        Sink& s = sinks[nsinks++];
        s.fd.fd = read_end.fd;
        read_end.fd = -1;
        s.buf = &buf;
        s.cap = cap;
        s.keep_tail = keep_tail;
        s.truncated = truncated;
    };
    if (cmd.out == Stream::Capture) {
        add_sink(out_r, run.out, cmd.out_cap, false, &run.out_truncated);
        sinks[nsinks - 1].stream = &cmd.on_out;
    }
    // Standard error keeps its tail and reports no truncation, while standard output keeps its
    // head.
    if (cmd.err == Stream::Capture) add_sink(err_r, run.err, cmd.err_cap, true, nullptr);
    // Only the read ends change; the child's writes still block when a pipe is full.
    for (int i = 0; i < nsinks; ++i) ::fcntl(sinks[i].fd.fd, F_SETFL, ::fcntl(sinks[i].fd.fd, F_GETFL) | O_NONBLOCK);

    Fd pidfd(pidfd_open(pid));
    bool aborted = false;
    bool exited = false;
    ProgressWatch watch(cmd.limits, std::chrono::steady_clock::now());
    auto open_sinks = [&] {
        int n = 0;
        for (int i = 0; i < nsinks; ++i) n += sinks[i].fd.fd >= 0;
        return n;
    };

    // Read while the child runs; the exit is seen through the pidfd (or by polling waitpid on
    // kernels without one). A grandchild that keeps a pipe open must not hold us after the exit.
    auto exit_seen_at = std::chrono::steady_clock::time_point{};
    for (;;) {
        if (!aborted && stop.stop_requested()) {
            aborted = true;
            kill_group(pid);
        }
        // Limits stop counting once the exit is seen, so a finished child whose pipe is still held
        // open is not reported as timed out.
        if (!aborted && !exited) {
            const auto now = std::chrono::steady_clock::now();
            for (int i = 0; i < nsinks; ++i)
                if (std::exchange(sinks[i].moved, false)) watch.output(now);
            if (watch.wants_cpu(now)) watch.cpu(now, platform::group_cpu_ticks(pid));
            if (LimitHit hit = watch.reached(now); hit != LimitHit::None) {
                aborted = true;
                run.limit = hit;
                run.limit_length = hit == LimitHit::Total ? cmd.limits.total : cmd.limits.stall;
                kill_group(pid);
            }
        }
        pollfd fds[3];
        // Maps poll slots back to sinks, as closed ones get no slot: with standard output closed,
        // standard error is slot 0 and idx[0] is 1.
        int idx[3];
        int n = 0;
        for (int i = 0; i < nsinks; ++i)
            if (sinks[i].fd.fd >= 0) {
                fds[n] = {sinks[i].fd.fd, POLLIN, 0};
                idx[n++] = i;
            }
        int pidfd_slot = -1;
        if (!exited && pidfd.fd >= 0) {
            pidfd_slot = n;
            fds[n++] = {pidfd.fd, POLLIN, 0};
        }
        if (exited && open_sinks() == 0) break;
        // Bounds how late a stop or a limit is noticed. It is shorter when the exit itself must be
        // polled for, and during the wait after the exit.
        int timeout = (pidfd.fd >= 0 && !exited) ? 50 : 20;
        int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (pr < 0 && errno != EINTR) break;
        for (int k = 0; k < n && pr > 0; ++k) {
            if (k == pidfd_slot) {
                if (fds[k].revents) exited = true;
                continue;
            }
            if (fds[k].revents) {
                Sink& s = sinks[idx[k]];
                if (!s.drain()) s.fd.reset();
            }
        }
        if (!exited && pidfd.fd < 0) {
            // WNOWAIT leaves the exit status for the waitpid below. With no exit yet, waitid also
            // returns 0 but si_pid stays 0, hence the comparison.
            siginfo_t si{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid)
                exited = true;
        }
        if (exited) {
            auto now = std::chrono::steady_clock::now();
            // Open pipes get 200 ms from here: the exit seen at 1000 ms ends the loop on the first
            // pass after 1200 ms.
            if (exit_seen_at == decltype(exit_seen_at){}) exit_seen_at = now;
            if (now - exit_seen_at > std::chrono::milliseconds(200)) break;
        }
    }
    for (int i = 0; i < nsinks; ++i)
        if (sinks[i].fd.fd >= 0) sinks[i].drain();

    if (aborted) kill_group(pid);
    // Must come before waitpid: once reaped, the pid may be given to another process, which
    // kill_all_tool_processes could then hit.
    unregister_child(pid);
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        run.outcome = ToolRun::Outcome::WaitFailed;
        run.error = sys_text(errno);
        return run;
    }
    if (aborted) {
        run.outcome = run.limit == LimitHit::None ? ToolRun::Outcome::Aborted : ToolRun::Outcome::TimedOut;
        return run;
    }
    run.outcome = ToolRun::Outcome::Exited;
    // A death by signal becomes 128 plus its number, as shells report it: SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.exit_code = 128 + WTERMSIG(status);
    return run;
}

ToolRun run_tool_for(ToolCommand cmd, std::chrono::milliseconds limit) {
    cmd.limits.total = limit;
    return run_tool(cmd);
}

// Standard error goes to /dev/null whatever cmd.err says, and cmd.limits is not applied: the owner
// reads the pipe and bounds the time. Without capture there is no descriptor and out_fd_ is -1.
platform::Result<ToolProcess> ToolProcess::start(const ToolCommand& cmd) {
    int out_pipe[2] = {-1, -1};
    if (cmd.out == Stream::Capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) return platform::Error{sys_text(errno), {}};
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    ToolProcess p;
    if (int rc = spawn_child(cmd, out_w.fd, -1, p.pid_); rc != 0) return platform::Error{sys_text(rc), {}};
    p.out_fd_ = out_r.fd;
    out_r.fd = -1;
    if (cmd.on_start) cmd.on_start(p.pid_);
    return p;
}

ToolProcess::ToolProcess(ToolProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_fd_(std::exchange(o.out_fd_, -1)) {}

ToolProcess& ToolProcess::operator=(ToolProcess&& o) noexcept {
    if (this != &o) {
        // Kills and reaps the child held so far before its pid is overwritten, or it would run on
        // with no owner.
        finish();
        pid_ = std::exchange(o.pid_, -1);
        out_fd_ = std::exchange(o.out_fd_, -1);
    }
    return *this;
}

ToolProcess::~ToolProcess() { finish(); }

// Kills before waiting, since the wait alone would last as long as the child runs. Harmless to
// repeat: both members are -1 afterwards.
void ToolProcess::finish() {
    if (pid_ > 0) {
        terminate();
        wait();
    }
    close_out();
}

// Gives the child up to limit to end by itself, looking every 5 ms, and kills its group after
// that. The output descriptor stays open, so what is left in the pipe can still be read.
void ToolProcess::wait_or_terminate(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t si{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) break;
        if (std::chrono::steady_clock::now() >= give_up) {
            terminate();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    wait();
}

// The caller must close the descriptor from now on; finish() no longer sees it.
int ToolProcess::take_out() { return std::exchange(out_fd_, -1); }

void ToolProcess::close_out() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
}

// Only signals: pid_ stays set and the child stays unreaped until wait().
void ToolProcess::terminate() {
    if (pid_ > 0) kill_group(pid_);
}

void ToolProcess::wait() {
    if (pid_ <= 0) return;
    unregister_child(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes later calls of terminate() and wait() do nothing, so a reused pid is never signalled.
    // The exit status is dropped.
    pid_ = -1;
}

}  // namespace ruze::core
