// Helpers for the tests that run the whole application under Xvfb: its environment, finding its
// window and asking it to close the way a window manager does. Include after gtest and our own headers:
// Xlib defines macros (None, Bool, Status) that clash with their names.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib names its int result type Status as a macro, which would rename our platform::Status in
// whatever is compiled after these headers (the window tests are compiled as one file).
#undef Status

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ruze::test {

// Finds the window with this exact name below w.
inline Window find_window(Display* d, Window w, const std::string& name) {
    char* wm_name = nullptr;
    if (XFetchName(d, w, &wm_name) && wm_name) {
        const bool match = name == wm_name;
        XFree(wm_name);
        if (match) return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], name);
        if (kids) XFree(kids);
    }
    return found;
}

// Waits for the window named name; 0 when the deadline passes. Windows come and go while the
// tree is walked (the web view's helpers): their errors are ignored.
inline Window wait_for_window(Display* d, const std::string& name, std::chrono::steady_clock::time_point deadline) {
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    Window win = 0;
    while (!(win = find_window(d, DefaultRootWindow(d), name)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return win;
}

// What a window manager sends when the operator clicks the close button.
inline void send_close_request(Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

// Finds the named window on this display (waiting at most limit) and asks it to close; false
// when no such window came.
inline bool request_close(const std::string& name, std::chrono::milliseconds limit) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Window win = wait_for_window(d, name, std::chrono::steady_clock::now() + limit);
    if (win != 0) send_close_request(d, win);
    XCloseDisplay(d);
    return win != 0;
}

// The environment of the application under test: this display, and every folder it writes in
// below tmp.
inline std::vector<std::string> app_environment(const std::filesystem::path& tmp,
                                                const std::filesystem::path& localappdata,
                                                const std::string& computer_name) {
    std::vector<std::string> env = {"DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                    "LOCALAPPDATA=" + localappdata.string(),
                                    "HOME=" + (tmp / "home").string(),
                                    "XDG_DATA_HOME=" + (tmp / "home/data").string(),
                                    "XDG_CACHE_HOME=" + (tmp / "home/cache").string(),
                                    "XDG_CONFIG_HOME=" + (tmp / "home/config").string(),
                                    "XDG_RUNTIME_DIR=" + tmp.string(),
                                    "COMPUTERNAME=" + computer_name,
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    if (const char* xa = std::getenv("XAUTHORITY")) env.push_back("XAUTHORITY=" + std::string(xa));
    return env;
}

}  // namespace ruze::test
