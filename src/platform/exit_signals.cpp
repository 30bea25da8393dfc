#include "platform/exit_signals.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace ruze::platform {
namespace {

int g_wake_write = -1;

void handler(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (g_wake_write >= 0) (void)::write(g_wake_write, &byte, 1);
    errno = saved;
}

std::mutex g_mutex;
std::function<void(int)> g_callback;

}  // namespace

void on_exit_signals(std::function<void(int signal)> on_signal) {
    {
        std::lock_guard lock(g_mutex);
        g_callback = std::move(on_signal);
    }
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        g_wake_write = fds[1];
        // Lives as long as the process; it only reads the pipe and calls back.
        std::thread([read_end = fds[0]] {
            for (;;) {
                unsigned char sig = 0;
                const ssize_t n = ::read(read_end, &sig, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                std::function<void(int)> cb;
                {
                    std::lock_guard lock(g_mutex);
                    cb = g_callback;
                }
                if (cb) cb(sig);
            }
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // A closed terminal (SIGHUP) and the quit key (SIGQUIT) end the application in the same
        // order: by default they would end it at once and leave its rings, locks and tools
        // behind. A hang-up ignored by whoever started us (nohup) stays ignored.
        for (int sig : kExitSignals) {
            struct sigaction old {};
            if (sig == SIGHUP && ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            ::sigaction(sig, &sa, nullptr);
        }
    });
}

}  // namespace ruze::platform
