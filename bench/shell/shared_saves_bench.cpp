// Library edits (rename_media) through the real dispatcher of a whole application without a
// window, with a library of N clips: one edit at a time (each waits for its own save: the
// reference, one save's time) and edits from 1, 4 and 8 callers that each send their next edit
// as soon as the last is answered, for 10 s each. Printed: edits a second answered, their round
// trip p50/p99/max beside one save's alone, the share answered within one and two saves, and how
// many edits shared each save. Goal: every round trip within about two saves at any rate. Then a
// volume drag (a call every 20 ms) during the 8 callers' edits: how long each answered volume
// waits to be on disk, through the volumes file, beside the library's saves of the same run (what
// the volume waited for without that file). Goal: at most about 250 ms at any library size.
// The heap is tuned as the application tunes it (core/heap_tuning.h) unless --default-heap.
//   shell_shared_saves_bench [--default-heap] [clips...]   (default 3000 50000)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "core/coalesced_saves.h"
#include "core/heap_tuning.h"
#include "core/library.h"
#include "shell/headless_host.h"
#include "shell/shutdown.h"
#include "shell/startup.h"

namespace {

using namespace ruze;
using bench::Clock;
using namespace std::chrono_literals;


std::uint64_t saves_made(core::Library& library) {
    std::lock_guard lock(library.save_mutex);
    return library.saves_made;
}

double ms_since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); }

void row(const char* label, const std::vector<double>& trips, double seconds, std::uint64_t saves, double one_save) {
    const bench::Figures f = bench::figures(trips);
    auto within = [&](double limit) {
        return 100.0 * double(std::count_if(trips.begin(), trips.end(), [&](double t) { return t <= limit; })) /
               double(trips.size());
    };
    std::printf("  %-34s %7.1f edits/s  round trip p50 %7.1f  p99 %7.1f  max %7.1f ms  %5.1f %% within one save, "
                "%5.1f %% within two  %5.2f edits a save\n",
                label, double(trips.size()) / seconds, f.p50, f.p99, f.max, within(one_save), within(2 * one_save),
                saves ? double(trips.size()) / double(saves) : 0.0);
}

// Writes of a file that holds the volumes answered so far: for each, the answers counted when it
// began and the moment it was on disk.
struct Writes {
    std::mutex mu;
    std::vector<std::pair<std::size_t, Clock::time_point>> done;
    void made(std::size_t answered_before) {
        std::lock_guard lock(mu);
        done.emplace_back(answered_before, Clock::now());
    }
    // For each answered volume, the milliseconds until the first write begun after its answer was on disk.
    std::vector<double> waits(const std::vector<Clock::time_point>& answers) {
        std::lock_guard lock(mu);
        std::vector<double> out;
        std::size_t w = 0;
        for (std::size_t k = 0; k < answers.size(); ++k) {
            while (w < done.size() && done[w].first <= k) ++w;
            if (w == done.size()) break;
            out.push_back(ms_since(answers[k], done[w].second));
        }
        return out;
    }
};

void volume_row(const char* label, std::vector<double> waits) {
    if (waits.empty()) return;
    const bench::Figures f = bench::figures(std::move(waits));
    std::printf("    %-44s p50 %7.1f  p99 %7.1f  max %7.1f ms\n", label, f.p50, f.p99, f.max);
}

// The application's two save workers, each replaced by one that counts when its writes are on
// disk; the volumes answered before a write began are in it.
void volume_drag(core::AppState& app, core::Host& host, const std::vector<std::string>& ids) {
    std::atomic<std::size_t> answered{0};
    Writes file, library;
    app.volume_saves->stop();
    app.library_saves->stop();
    app.volume_saves = std::make_shared<core::CoalescedSaves>([&, l = app.library] {
        const std::size_t before = answered.load();
        if (core::write_logged_volumes(*l)) file.made(before);
    }, core::kVolumeFileInterval);
    app.library_saves = std::make_shared<core::CoalescedSaves>([&, l = app.library] {
        const std::size_t before = answered.load();
        if (core::save_library(*l)) library.made(before);
    });

    std::atomic<bool> stop{false};
    std::vector<std::thread> editors;
    for (int c = 0; c < 8; ++c) {
        editors.emplace_back([&, c] {
            for (int n = 0; !stop; ++n)
                (void)bench::round_trip(app, host, "rename_media",
                                        "{\"id\":\"" + ids[std::size_t(c * 8 + n % 8)] + "\",\"name\":\"v" +
                                            std::to_string(n) + "\"}");
        });
    }
    std::vector<Clock::time_point> answers;
    const std::string& clip = ids.back();
    const auto end = Clock::now() + 10s;
    for (int n = 0; Clock::now() < end; ++n) {
        (void)bench::round_trip(app, host, "set_clip_volume",
                                "{\"id\":\"" + clip + "\",\"vol\":" + std::to_string((n % 100) / 100.0) + "}");
        answers.push_back(Clock::now());
        answered.store(answers.size());
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (auto& t : editors) t.join();
    app.library_saves->stop();
    app.volume_saves->stop();
    // Workers that no longer count, for what runs after.
    app.library_saves = std::make_shared<core::CoalescedSaves>([l = app.library] { (void)core::save_library(*l); });
    app.volume_saves = std::make_shared<core::CoalescedSaves>([l = app.library] { (void)core::write_logged_volumes(*l); },
                                                              core::kVolumeFileInterval);
    std::printf("  volume drag, a call every 20 ms for 10 s during 8 callers' edits (%zu volumes): on disk after "
                "the answer\n",
                answers.size());
    volume_row("through the volumes file", file.waits(answers));
    volume_row("through the library's saves (reference)", library.waits(answers));
}

void run(core::AppState& app, core::Host& host, std::size_t clips) {
    bench::fill_library(app, clips);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 64; ++i) ids.push_back(app.library->state.media[i * (clips / 64)].id);
    std::printf("library edits, %zu clips with 2000 peaks each\n", clips);

    std::vector<double> alone;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        (void)core::save_library(*app.library);
        alone.push_back(ms_since(t0, Clock::now()));
    }
    const bench::Figures one = bench::figures(alone);
    std::printf("  %-34s p50 %7.1f  p99 %7.1f  max %7.1f ms (10 saves)\n", "one save alone (reference)", one.p50,
                one.p99, one.max);

    for (int callers : {1, 4, 8}) {
        std::mutex mu;
        std::vector<double> trips;
        std::atomic<bool> stop{false};
        const std::uint64_t saves0 = saves_made(*app.library);
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                for (int n = 0; !stop; ++n) {
                    const std::string& id = ids[std::size_t(c * 8 + n % 8) % ids.size()];
                    const double ms = bench::round_trip(app, host, "rename_media",
                                                        "{\"id\":\"" + id + "\",\"name\":\"n" + std::to_string(n) + "\"}");
                    std::lock_guard lock(mu);
                    trips.push_back(ms);
                }
            });
        }
        std::this_thread::sleep_for(10s);
        stop = true;
        for (auto& t : threads) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const std::string label =
            callers == 1 ? std::string("1 caller (reference: one save)") : std::to_string(callers) + " callers";
        row(label.c_str(), trips, seconds, saves_made(*app.library) - saves0, one.p50);
    }
    volume_drag(app, host, ids);
}

}  // namespace

int main(int argc, char** argv) {
    bool default_heap = false;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--default-heap")) default_heap = true;
        else sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (!default_heap) core::keep_large_blocks_on_heap();
    if (sizes.empty()) sizes = {3000, 50000};
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("ruze-saves-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    ::setenv("LOCALAPPDATA", (work / "data").c_str(), 1);
    shell::HeadlessHost host{nullptr};
    std::shared_ptr<core::AppState> app = shell::setup_app(host);
    for (std::size_t n : sizes) run(*app, host, n);
    (void)shell::shutdown_app(*app);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
