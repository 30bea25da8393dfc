// Stop from the real page in a real WebKitGTK window, through the real dispatcher, with a library
// of N clips: idle, while a clip is added and the page reloads the whole library after a
// "media-updated" every 200 ms (what an import or the orphans' cleanup sends), and while one clip
// changes and is announced every 200 ms (what a job's end sends). The reloads run as the page
// makes them (the records it holds named, a large answer fetched through the page's URI scheme)
// and, for reference, with every record in every answer, and with every answer made into one
// script string on the main thread as well. Printed: Stop's round trip in the page
// p50/p99/max, the main thread's longest hold, and how many reloads ran.
//   xvfb-run -a shell_page_reload_bench [clips...]   (default 3000 50000)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench_calls.h"
#include "core/heap_tuning.h"
#include "gui_tests/page_script.h"
#include "shell/dispatcher.h"
#include "shell/gui/gui_host.h"
#include "shell/shutdown.h"
#include "shell/startup.h"

namespace {

using namespace ruze;


struct Window {
    bool loaded = false;  // set by the view's load handler: declared first, so it outlives the view
    std::unique_ptr<shell::GuiHost> host;
    std::atomic<int> reloads{0};       // of the whole library
    // The page's full reloads get every record whole, as before the page named what it holds.
    bool whole_records = false;
    std::atomic<int> clip_reloads{0};  // of one clip
    std::atomic<int> calls{0};
};

// Until the page has made no call for 5 s (its first load fetches peaks in batches after it is
// shown), at most 90 s.
void wait_quiet(Window& w) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int seen = -1;
    while (std::chrono::steady_clock::now() < end && seen != w.calls.load()) {
        seen = w.calls.load();
        test::spin_for(std::chrono::seconds(5));
    }
}

bool open_window(Window& w, core::AppState& app, std::size_t large_answer_bytes) {
    shell::GuiHostOptions options;
    options.invoke_key = "bench-key-0123456789";
    options.version = "bench";
    options.large_answer_bytes = large_answer_bytes;
    options.drop_target = false;
    w.host = std::make_unique<shell::GuiHost>(options);
    if (!w.host->create_main_window().empty()) return false;
    w.host->set_invoke_handler([&w, &app](std::string_view name, std::string args, core::Reply reply) {
        if (name == "get_full_state") {
            ++w.reloads;
            if (w.whole_records) args = R"({"peakRevisions":true})";
        }
        if (name == "get_media_item") ++w.clip_reloads;
        if (name != "stop_video") ++w.calls;
        return shell::invoke_handler(app, *w.host, name, std::move(args), std::move(reply));
    });
    g_signal_connect(w.host->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &w.loaded);
    w.host->load_page();
    test::spin_until([&] { return w.loaded; }, std::chrono::seconds(120));
    // The page's first load of the library.
    test::spin_until([&] { return w.reloads.load() > 0; }, std::chrono::seconds(120));
    wait_quiet(w);
    return true;
}

struct Watch {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double longest_ms = 0;
    int ticks = 0;
    Window* emitting = nullptr;  // sends "media-updated" every 200 ms when set
    std::string clip;            // its payload: "" for the whole library, else this clip, renamed first
    core::AppState* app = nullptr;
    guint watch = 0;
    // Changes the library every 200 ms on a thread of its own, as a job or an import does, then has
    // the main thread send the event.
    std::thread changer;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    void start(Window* to) {
        emitting = to;
        last = std::chrono::steady_clock::now();
        watch = g_timeout_add_full(G_PRIORITY_HIGH, 1, +[](gpointer self) -> gboolean {
            auto* w = static_cast<Watch*>(self);
            const auto now = std::chrono::steady_clock::now();
            w->longest_ms = std::max(w->longest_ms, std::chrono::duration<double, std::milli>(now - w->last).count());
            w->last = now;
            return G_SOURCE_CONTINUE;
        }, this, nullptr);
        if (to) changer = std::thread([this] { change_every_200_ms(); });
    }
    void change_every_200_ms() {
        for (int n = 1;; ++n) {
            {
                std::unique_lock lk(mutex);
                if (wake.wait_for(lk, std::chrono::milliseconds(200), [&] { return stopping; })) return;
            }
            {
                std::lock_guard write(app->library->mutex);
                model::State& st = app->library->state;
                if (!clip.empty()) {
                    // As a job's write-back does: the page's reload of the clip finds it changed.
                    if (model::MediaItem* m = model::find_media(st, clip)) m->name = "Updated " + std::to_string(n);
                } else {
                    // As an import does: a new clip in the active scene.
                    model::MediaItem m = st.media.front();
                    m.id = "bench-added-" + std::to_string(st.media.size());
                    m.name = "Added " + std::to_string(n);
                    st.scenes.front().media_ids.push_back(m.id);
                    st.media.push_back(std::move(m));
                }
            }
            auto* event = new std::pair<shell::GuiHost*, std::string>(emitting->host.get(), "\"" + clip + "\"");
            g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
                std::unique_ptr<std::pair<shell::GuiHost*, std::string>> e(static_cast<std::pair<shell::GuiHost*, std::string>*>(p));
                e->first->emit("media-updated", e->second);
                return G_SOURCE_REMOVE;
            }, event, nullptr);
        }
    }
    void stop() {
        g_source_remove(watch);
        if (!changer.joinable()) return;
        {
            std::lock_guard lk(mutex);
            stopping = true;
        }
        wake.notify_all();
        changer.join();
    }
};

// `updates`: what the events name ("" the whole library; a clip's id that clip, which changes
// first, as a job's end sends); none sends no event.
void row(Window& w, core::AppState& app, const char* label, std::optional<std::string> updates) {
    const int reloads0 = w.reloads.load();
    const int clip_reloads0 = w.clip_reloads.load();
    Watch watch;
    watch.app = &app;
    watch.clip = updates.value_or("");
    watch.start(updates ? &w : nullptr);
    const std::string text = test::run_page_script(w.host->web_view(), R"(
        const trips = [];
        const end = performance.now() + 10000;
        while (performance.now() < end) {
          const t0 = performance.now();
          await window.__RUZE__.invoke("stop_video", {});
          trips.push(performance.now() - t0);
          await new Promise((r) => setTimeout(r, 100));
        }
        return trips.join(" ");)", std::chrono::seconds(180)).value_or("");
    watch.stop();
    std::vector<double> trips;
    std::istringstream in(text);
    for (double t; in >> t;) trips.push_back(t);
    if (trips.empty()) {
        std::printf("  %-44s no answer: %s\n", label, text.substr(0, 80).c_str());
        return;
    }
    const bench::Figures f = bench::figures(trips);
    std::printf("  %-44s stop_video p50 %7.1f  p99 %7.1f  max %7.1f ms  main thread held %7.1f ms  %d reloads, %d of a clip\n",
                label, f.p50, f.p99, f.max, watch.longest_ms, w.reloads.load() - reloads0,
                w.clip_reloads.load() - clip_reloads0);
    // The reloads still running end before the next row.
    wait_quiet(w);
}

}  // namespace

int main(int argc, char** argv) {
    core::keep_large_blocks_on_heap();  // as the application's start does
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it comes, also into a file
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {3000, 50000};
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("ruze-page-reload-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    ::setenv("LOCALAPPDATA", (work / "data").c_str(), 1);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no X display (run under xvfb-run)\n");
        return 1;
    }
    {
        shell::GuiHost events_host(shell::GuiHostOptions{});  // the application's own events go nowhere
        std::shared_ptr<core::AppState> app = shell::setup_app(events_host);
        for (std::size_t n : sizes) {
            bench::fill_library(*app, n);
            std::printf("Stop from the page, %zu clips with 2000 peaks each, every 100 ms for 10 s\n", n);
            for (bool fetched : {true, false}) {
                Window w;
                if (!open_window(w, *app, fetched ? shell::GuiHostOptions{}.large_answer_bytes
                                                  : std::numeric_limits<std::size_t>::max()))
                    return 1;
                row(w, *app, fetched ? "idle (fetched)" : "idle (one string)", std::nullopt);
                if (fetched) row(w, *app, "a clip added every 200 ms (fetched)", "");
                // The reference: every record in every full answer, as before the page named the
                // records it holds.
                w.whole_records = true;
                row(w, *app, fetched ? "added, every record (fetched)" : "added, every record (one string)", "");
                w.whole_records = false;
                if (fetched) {
                    std::string clip;
                    {
                        std::shared_lock read(app->library->mutex);
                        clip = app->library->state.media.front().id;
                    }
                    row(w, *app, "a clip's update every 200 ms (fetched)", clip);
                }
            }
        }
        (void)shell::shutdown_app(*app);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
