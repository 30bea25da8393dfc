#include "platform/gui_main_thread.h"

#include <glib.h>
#include <unistd.h>

namespace ruze::platform {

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

}  // namespace ruze::platform
