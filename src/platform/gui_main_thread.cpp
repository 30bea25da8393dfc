#include "platform/gui_main_thread.h"

#include <glib.h>

namespace ruze::platform {

void post_to_gtk_main(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_gtk_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace ruze::platform
