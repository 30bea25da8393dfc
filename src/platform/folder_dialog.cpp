#include "platform/folder_dialog.h"

#include "platform/gui_main_thread.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace ruze::platform {

namespace {

struct Pending {
    std::promise<std::optional<std::string>> result;
    GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        }
    }
    pending->result.set_value(std::move(chosen));
    // Released later: the dialog is still inside its own response signal here.
    g_idle_add(
        [](gpointer d) -> gboolean {
            g_object_unref(d);
            return G_SOURCE_REMOVE;
        },
        dialog);
}

}  // namespace

std::optional<std::string> pick_folder(const std::string& start_dir) {
    // Waiting on the main thread would block the very loop that runs the dialog.
    if (on_gtk_main_thread()) return std::nullopt;
    auto* pending = new Pending;
    auto done = pending->result.get_future();
    // Everything of GTK's, the display included, is asked on the main thread; this thread only waits.
    post_to_gtk_main([pending, start_dir] {
        GtkFileChooserNative* dialog =
            gdk_display_get_default() ? gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                                    nullptr, nullptr)
                                      : nullptr;
        if (!dialog) {
            pending->result.set_value(std::nullopt);
            delete pending;
            return;
        }
        pending->dialog = dialog;
        if (!start_dir.empty() && g_file_test(start_dir.c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_dir.c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return done.get();
}

}  // namespace ruze::platform
