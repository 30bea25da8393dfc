#include "platform/clipboard.h"

#include "platform/gui_main_thread.h"

#include <gtk/gtk.h>

namespace ruze::platform {

namespace {
constexpr const char* kBusy =
    "The native clipboard is not accessible due to being held by another party.";
constexpr const char* kFailed =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the "
    "clipboard";
}  // namespace

std::string write_clipboard_text(std::string_view utf8) {
    if (!check_gtk_main_thread("write_clipboard_text")) return kFailed;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return kBusy;
    if (!g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) return kFailed;
    GtkClipboard* clip = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!clip) return kBusy;
    // GTK copies the text; ownership of the X selection stays with this process until
    // another program takes it.
    gtk_clipboard_set_text(clip, utf8.data(), static_cast<gint>(utf8.size()));
    // Hand the text to a clipboard manager when one runs, so that it outlives the process.
    gtk_clipboard_set_can_store(clip, nullptr, 0);
    return {};
}

}  // namespace ruze::platform
