/*
 * Turns a drop on a widget into at most one callback, with either file paths or a link. Motion is
 * answered with a copy, the drop handler picks a format and asks the source for its data, and the
 * data handler gathers that, finishes the drag and lets the interpretation choose between files
 * and link. The data arrives by a signal of its own, so the drag stays open between those two
 * handlers.
 */
#include "platform/drop_target.h"

#include "platform/gui_main_thread.h"

#include <gtk/gtk.h>

namespace ruze::platform {

namespace {

// The result points into the caller's string, which must outlive it; white space alone gives an
// empty view.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

struct Target {
    DropCallbacks callbacks;
};

GdkAtom pick_target(GtkWidget* widget, GdkDragContext* context) {
    GtkTargetList* list = gtk_drag_dest_get_target_list(widget);
    return gtk_drag_dest_find_target(widget, context, list);
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    // TRUE marks the spot as a drop zone and ends the signal here, before the widget's own class
    // handler.
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
    // This signal has no return value to end it with, so it is stopped by name to keep the
    // widget's own handler from running.
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    GdkAtom target = pick_target(widget, context);
    if (target == GDK_NONE) {
        gtk_drag_finish(context, TRUE, FALSE, time);
        return TRUE;
    }
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
             guint, guint time, gpointer user) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto* target = static_cast<Target*>(user);
    DropData data;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) data.uris.emplace_back(*u);
        g_strfreev(uris);
    }
    if (guchar* text = gtk_selection_data_get_text(selection)) {
        data.text = reinterpret_cast<const char*>(text);
        g_free(text);
    } else if (!data.uris.empty()) {
        // A link dragged from a browser often comes only as a uri list.
        std::string joined;
        for (const auto& u : data.uris) {
            if (!joined.empty()) joined += '\n';
            joined += u;
        }
        data.text = joined;
    }
    // Finished before the callbacks run, so the source need not wait for them; FALSE tells it not
    // to delete its data.
    gtk_drag_finish(context, TRUE, FALSE, time);
    DropOutcome out = interpret_drop(data);
    if (!out.paths.empty()) {
        if (target->callbacks.files) target->callbacks.files(std::move(out.paths));
    } else if (out.url) {
        if (target->callbacks.url) target->callbacks.url(std::move(*out.url));
    }
}

}  // namespace

DropOutcome interpret_drop(const DropData& data) {
    DropOutcome out;
    for (const auto& uri : data.uris) {
        if (gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
            out.paths.emplace_back(path);
            g_free(path);
        }
    }
    if (!out.paths.empty() || !data.text) return out;
    std::string_view t = trim(*data.text);
    if (t.size() >= 4 && t.substr(0, 4) == "http") out.url = std::string(t);
    return out;
}

void install_drop_target(GtkWidget* widget, DropCallbacks callbacks) {
    if (!check_gtk_main_thread("install_drop_target")) return;
    // Order is preference: the first entry the source also offers is taken, so a URI list wins
    // over plain text.
    static const GtkTargetEntry kTargets[] = {
        {const_cast<gchar*>("text/uri-list"), 0, 0},
        {const_cast<gchar*>("UTF8_STRING"), 0, 1},
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 2},
        {const_cast<gchar*>("text/plain"), 0, 3},
        {const_cast<gchar*>("STRING"), 0, 4},
    };
    gtk_drag_dest_unset(widget);
    // No default behaviour: our handlers answer the motion with "copy" for any data.
    gtk_drag_dest_set(widget, static_cast<GtkDestDefaults>(0), kTargets, G_N_ELEMENTS(kTargets),
                      GDK_ACTION_COPY);
    // Owned by the data handler's connection, whose destroy notify deletes it when the handler
    // goes, at the latest with the widget.
    auto* target = new Target{std::move(callbacks)};
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), nullptr);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), nullptr);
    g_signal_connect_data(widget, "drag-data-received", G_CALLBACK(on_data), target,
                          [](gpointer p, GClosure*) { delete static_cast<Target*>(p); },
                          static_cast<GConnectFlags>(0));
}

}  // namespace ruze::platform
