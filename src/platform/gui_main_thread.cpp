#include "platform/gui_main_thread.h"

#include "platform/log.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace ruze::platform {

namespace {
#ifdef RUZE_FATAL_THREAD_CHECKS
std::atomic<bool> g_fatal{true};
#else
std::atomic<bool> g_fatal{false};
#endif
}  // namespace

void post_to_gtk_main(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    // Always queued, never run in place: g_main_context_invoke would run fn on the calling
    // thread whenever that thread can acquire the idle default context.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_gtk_main_thread() {
    // GTK runs on the process's initial thread in this program; between loop iterations that
    // thread does not own the context, so ownership alone is not enough.
    return g_main_context_is_owner(g_main_context_default()) || gettid() == getpid();
}

bool check_gtk_main_thread(const char* where) {
    if (on_gtk_main_thread()) return true;
    const std::string text = std::string("[thread] ") + where + " ran off the GTK main thread (thread " +
                             std::to_string(gettid()) + ")";
    if (log::is_open()) log::error(text);
    if (g_fatal.load()) {
        const std::string line = text + "\n";
        (void)!::write(2, line.data(), line.size());
        std::abort();
    }
    return false;
}

void set_thread_checks_fatal(bool fatal) { g_fatal.store(fatal); }

bool thread_checks_fatal() { return g_fatal.load(); }

}  // namespace ruze::platform
