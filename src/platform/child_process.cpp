#include "platform/child_process.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ruze::platform {
namespace {

std::mutex g_live_mutex;
std::set<pid_t> g_live;  // group leaders started and not yet reaped

// The program's path as exec will take it: a name without a slash is looked up on PATH here, in
// the parent, so that the child before its exec only makes system calls.
std::string resolve_program(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        // Built without assigning a literal to a string: GCC 12 warns falsely (-Wrestrict) on that.
        std::string candidate = colon > at ? dirs.substr(at, colon - at) : std::string(1, '.');
        candidate.push_back('/');
        candidate.append(program);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return {};
}

// What the child needs for its exec, made by the parent before the start.
struct ChildStart {
    const char* path;
    char* const* argv;
    char* const* envp;
    int out_fd, err_fd;
    pid_t parent;
    int exec_errno;  // written by the child when it fails before or at its exec; 0 otherwise
};

// The child runs on the parent's memory and on a stack the address sanitizer does not know: its
// code stays uninstrumented, so that the sanitizer neither writes there nor reports.
#define RUZE_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize("undefined")))

// The exec failed: its errno goes straight into the parent's ChildStart, which the parent reads
// only once the child has exited (the memory is shared, and the parent is held until then).
[[noreturn]] RUZE_CHILD_CODE void child_failed(ChildStart& c) {
    c.exec_errno = errno ? errno : ENOEXEC;
    ::_exit(127);
}

// Runs in the child, between its start and exec, on the parent's memory: system calls only, no
// allocation, no lock, nothing written that the parent reads but exec_errno.
RUZE_CHILD_CODE int child_main(void* arg) {
    ChildStart& c = *static_cast<ChildStart*>(arg);
    // Dies with the application, even when it is killed; a parent already gone before the
    // signal was armed is caught by the check that follows.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(c);
    if (::getppid() != c.parent) ::_exit(127);
    ::setpgid(0, 0);
    // Tools run at normal priority, whatever the thread that asked for them had.
    sched_param normal{};
    ::sched_setscheduler(0, SCHED_OTHER, &normal);
    ::setpriority(PRIO_PROCESS, 0, 0);
    // The handlers are the child's own copy: reset before any signal is let through.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, 0) < 0) child_failed(c);
    int null_out = ::open("/dev/null", O_WRONLY);
    if (null_out < 0) child_failed(c);
    if (::dup2(c.out_fd >= 0 ? c.out_fd : null_out, 1) < 0) child_failed(c);
    if (::dup2(c.err_fd >= 0 ? c.err_fd : null_out, 2) < 0) child_failed(c);
    // Nothing beyond the standard three crosses the exec, whoever opened it and however.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        long max = ::sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(c.path, c.argv, c.envp);
    child_failed(c);
}

// The child's stack until its exec, made once: only the spawner thread starts children, one at a
// time, and it waits for each to exec or exit before it starts the next.
constexpr std::size_t kChildStackBytes = 256 << 10;

void* child_stack_top(int& err) {
    static void* top = nullptr;
    if (!top) {
        void* base = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                            -1, 0);
        if (base == MAP_FAILED) {
            err = errno;
            return nullptr;
        }
        top = static_cast<char*>(base) + kChildStackBytes;
    }
    return top;
}

// Starts the child in this process's address space, this thread held until the child has exec'd
// or exited (as vfork). A fork would copy the page tables and write-protect every private page of
// the application, so that each page any thread writes afterwards (a pacing thread's packet
// lists, the decoders' pictures) faults once more, with a flush of every core's TLB. Every signal
// stays blocked across the start, so that none runs one of our handlers in the child before it
// has reset them.
pid_t start_sharing_memory(ChildStart& start, int& err) {
    void* stack = child_stack_top(err);
    if (!stack) return -1;
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = ::clone(child_main, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return child;
}

int start_child(const ChildSpec& spec, pid_t& pid) {
    const std::string path = resolve_program(spec.program);
    if (path.empty()) return ENOENT;
    std::vector<char*> argv;
    argv.reserve(spec.args.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    ChildStart start{path.c_str(), argv.data(), environ, spec.out_fd, spec.err_fd, ::getpid(), 0};
    pid_t child;
    int start_errno = 0;
    {
        // Registered under the lock together with the start, so kill_all never misses a child
        // that is starting while the application exits. The start returns only once the child
        // has exec'd or exited, so its group (made by the child before its exec) already exists.
        std::lock_guard lock(g_live_mutex);
        child = start_sharing_memory(start, start_errno);
        if (child > 0) g_live.insert(child);
    }
    if (child < 0) return start_errno;
    // The child wrote an errno if it exited instead of exec'ing.
    if (start.exec_errno != 0) {
        reap_child(child);
        return start.exec_errno;
    }
    pid = child;
    return 0;
}

// The one thread that starts children. It lives as long as the process, so that the children's
// parent-death signal fires when the application ends and not when some worker thread does.
class Spawner {
public:
    int spawn(const ChildSpec& spec, pid_t& pid) {
        Request req{&spec, &pid};
        std::unique_lock lock(mutex_);
        if (!started_) {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        }
        queue_.push_back(&req);
        wake_.notify_one();
        done_.wait(lock, [&] { return req.done; });
        return req.result;
    }

private:
    struct Request {
        const ChildSpec* spec;
        pid_t* pid;
        int result = 0;
        bool done = false;
    };

    [[noreturn]] void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Request* req = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const int rc = start_child(*req->spec, *req->pid);
            lock.lock();
            req->result = rc;
            req->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Request*> queue_;
    bool started_ = false;
};

Spawner& spawner() {
    static auto* s = new Spawner;  // never destroyed: its thread runs to the end of the process
    return *s;
}

}  // namespace

int spawn_child(const ChildSpec& spec, pid_t& pid) { return spawner().spawn(spec, pid); }

void kill_child_group(pid_t pid) {
    std::lock_guard lock(g_live_mutex);
    if (g_live.count(pid)) ::kill(-pid, SIGKILL);
}

void forget_child(pid_t pid) {
    // Before the child is reaped: an unreaped zombie keeps its pid and group id, so a concurrent
    // kill_all never signals a reused id.
    std::lock_guard lock(g_live_mutex);
    g_live.erase(pid);
}

int reap_child(pid_t pid) {
    forget_child(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void kill_all_children() {
    std::lock_guard lock(g_live_mutex);
    for (pid_t pid : g_live) ::kill(-pid, SIGKILL);
}

std::size_t live_child_count() {
    std::lock_guard lock(g_live_mutex);
    return g_live.size();
}

bool kill_all_children_and_wait(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        kill_all_children();
        if (live_child_count() == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace ruze::platform
