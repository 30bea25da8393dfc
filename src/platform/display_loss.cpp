#include "platform/display_loss.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace ruze::platform {
namespace {

std::mutex g_mutex;
std::function<void(const std::string&)> g_on_lost;
std::atomic<bool> g_lost{false};

// Xlib calls it after our handler returns; the default one ends the process. Ours leaves the
// dead connection to fail each later call, so that a call made while the application ends
// (which it should not make) cannot end the process halfway.
void keep_going(Display*, void*) {}

int io_error(Display* display) {
    XSetIOErrorExitHandler(display, keep_going, nullptr);
    if (g_lost.exchange(true)) return 0;
    std::function<void(const std::string&)> on_lost;
    {
        std::lock_guard lock(g_mutex);
        on_lost = g_on_lost;
    }
    const char* name = display ? DisplayString(display) : nullptr;
    if (on_lost) on_lost(name ? name : "");
    ::_exit(1);
}

}  // namespace

void on_display_lost(std::function<void(const std::string& display)> on_lost) {
    {
        std::lock_guard lock(g_mutex);
        g_on_lost = std::move(on_lost);
    }
    XSetIOErrorHandler(io_error);
}

}  // namespace ruze::platform
