#include "platform/display_loss.h"

#include "platform/gui_main_thread.h"

#include <X11/Xlib.h>

#include <atomic>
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
    // The application ends on the main thread, whose loop and windows these are. Another thread
    // that finds the loss first waits for that end: the main loop's watch on the connection
    // finds the loss as well.
    if (!on_gtk_main_thread())
        for (;;) ::pause();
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
