// The View screen's clip on screen, in the whole application: from the key v (the Bay shown, a
// clip on air) to that clip's first picture in the window, read off the window's pixels through
// X. Beside it in the same run, the preview player's own load of the same clip (load_preview
// handed straight to the dispatcher, as the page sends it, with the View screen already shown) to
// its first picture, read the same way: what is left is the page's part (the key, the screen's
// mount, the bridge).
//   unshare --net (own API port) + xvfb-run -a -s "-screen 0 1920x1080x24" playback_view_bench [presses]
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/state_store.h"
#include "shell/dispatcher.h"
#include "shell/gui/app_main.h"
#include "shell/gui/gui_host.h"
#include "../../tests/playback/preview_clips.h"
// After our headers: Xlib's macros (None, Bool, Status) clash with them.
#include "gui_tests/x11_test_support.h"
#include <X11/Xutil.h>

namespace {

using namespace ruze;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kClipId = "0b7d8e7a-3c1e-4d8f-9a51-2f6f0e3b9c11";

struct Rgb {
    int r, g, b;
};

// One pixel of the window as the X server holds it.
Rgb pixel(Display* d, Window w, int x, int y) {
    XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {-1, -1, -1};
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
}

// The bright clip's middle bar (pure green) at the window's centre.
bool green(const Rgb& c) { return c.g > 200 && c.r < 60 && c.b < 60; }
bool black(const Rgb& c) { return c.r < 12 && c.g < 12 && c.b < 12; }

// Milliseconds from `from` until cond holds of the centre pixel; -1 past the limit.
double until(Display* d, Window w, Clock::time_point from, const std::function<bool(const Rgb&)>& cond) {
    const auto end = from + 30s;
    while (Clock::now() < end) {
        if (cond(pixel(d, w, 640, 400)))
            return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
        std::this_thread::sleep_for(500us);
    }
    return -1;
}

void print(const char* label, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    std::printf("  %-52s p50 %7.1f  p99 %7.1f  max %7.1f ms  (%zu)\n", label, at(0.5), at(0.99), ms.back(), ms.size());
}

void bench(std::shared_ptr<core::AppState> app, shell::GuiHost& host, int presses) {
    Display* d = XOpenDisplay(nullptr);
    const Window win = test::wait_for_window(d, "DORV Ruze", Clock::now() + 150s);
    auto js = [&host](std::string code) {
        host.run_on_main([&host, code] {
            webkit_web_view_evaluate_javascript(host.web_view(), code.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        });
    };
    auto key = [&](const char* k) {
        js(std::string("window.dispatchEvent(new KeyboardEvent('keydown', {key: '") + k + "', bubbles: true}))");
    };
    // A command as the page sends it; waits for its answer when asked to.
    auto call = [&](std::string name, std::string args, bool wait) {
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto answered = std::make_shared<bool>(false);
        host.run_on_main([&, name, args, done, answered] {
            shell::invoke_handler(*app, host, name, args, [done, answered](bool, std::string) {
                std::lock_guard lock(done->first);
                *answered = true;
                done->second.notify_all();
            });
        });
        if (!wait) return;
        std::unique_lock lock(done->first);
        done->second.wait_for(lock, 30s, [&] { return *answered; });
    };
    const std::string load_clip = std::string("{\"id\":\"") + kClipId + "\"}";

    // The page painted (its dark grey), then the clip fired from its card as an operator fires it.
    until(d, win, Clock::now(), [](const Rgb& c) { return std::abs(c.r - 18) <= 3 && c.r == c.g && c.g == c.b; });
    std::this_thread::sleep_for(1s);
    js("document.querySelector('.card .picture').click()");
    std::this_thread::sleep_for(1s);

    std::vector<double> by_key, by_load;
    for (int i = 0; i < presses; ++i) {
        // The Bay (its page covers the picture), the player stopped by the screen's close.
        key("m");
        until(d, win, Clock::now(), [](const Rgb& c) { return !green(c) && !black(c); });
        std::this_thread::sleep_for(300ms);
        const auto t0 = Clock::now();
        key("v");
        const double k = until(d, win, t0, green);
        if (k >= 0) by_key.push_back(k);
        else std::printf("  press %d: no picture within 30 s\n", i + 1);

        // The View screen stays; the player stopped, then loaded straight through the dispatcher.
        call("load_preview", "{\"id\":null}", true);
        until(d, win, Clock::now(), black);
        std::this_thread::sleep_for(300ms);
        const auto t1 = Clock::now();
        call("load_preview", load_clip, false);
        const double l = until(d, win, t1, green);
        if (l >= 0) by_load.push_back(l);
        else std::printf("  load %d: no picture within 30 s\n", i + 1);
    }
    std::printf("View screen, clip on air -> its first picture in the window, %d presses (480x360 H.264, in marker 2 s)\n",
                presses);
    print("key v -> first picture", by_key);
    print("reference: load_preview -> first picture", by_load);
    std::fflush(stdout);
    XCloseDisplay(d);
    host.run_on_main([&host] { host.exit(0); });
}

}  // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::filesystem::path tmp = playback::testing::make_temp_dir("view-bench");
    for (const char* dir : {"home", "home/data", "home/cache", "home/config", "localappdata"})
        std::filesystem::create_directories(tmp / dir);
    setenv("HOME", (tmp / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp / "home/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp / "home/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp / "home/config").c_str(), 1);
    setenv("LOCALAPPDATA", (tmp / "localappdata").c_str(), 1);

    model::State state;
    model::MediaItem clip;
    clip.id = kClipId;
    clip.name = "Bars";
    clip.source = playback::testing::clips().bright;
    clip.local_path = clip.source;
    clip.duration_secs = 20.0;
    clip.in_marker_secs = 2.0;
    state.media.push_back(clip);
    model::Scene scene;
    scene.id = "5d1f9b0e-8c2a-4e6b-b7d3-1a9c0e4f2b68";
    scene.name = "Scene 1";
    scene.media_ids = {clip.id};
    state.active_scene_id = scene.id;
    state.scenes.push_back(scene);
    if (!model::save_state(state).ok()) return 1;

    // The scratch folder and the clip go with the process (run_app never returns).
    static std::vector<std::filesystem::path> scratch{tmp, playback::testing::clips().dir};
    std::atexit([] {
        std::fflush(stdout);
        for (const auto& p : scratch) std::filesystem::remove_all(p);
    });
    shell::run_app(argc > 1 ? 1 : argc, argv, "bench", [presses](std::shared_ptr<core::AppState> app, shell::GuiHost& host) {
        std::thread([app, &host, presses] { bench(app, host, presses); }).detach();
    });
}
