// GTK set-up and main-loop helpers shared by the window tests (run under Xvfb).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace ruze::test {

// gtk_init once per process, X11 backend, with HOME and the XDG folders in a fresh temporary
// folder so that the web view writes nothing outside it.
inline bool gtk_ready() {
    static bool ok = [] {
        char tmpl[] = "/tmp/ruze-gui-test-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (!dir) return false;
        const std::string home = dir;
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ok;
}

// Spins the default main context until done() holds or the time runs out; returns done().
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

inline void spin_for(std::chrono::milliseconds d) {
    spin_until([] { return false; }, d);
}

}  // namespace ruze::test
