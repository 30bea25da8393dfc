// Library edits (rename_media) through the real dispatcher of a whole application without a
// window, with a library of N clips: one edit at a time (each waits for its own save: the
// reference, one save's time) and edits from 1, 4 and 8 callers that each send their next edit
// as soon as the last is answered, for 10 s each. Printed: edits a second answered, their round
// trip p50/p99/max beside the one save's, and how many edits shared each save. Goal: every
// round trip within about two saves at any rate.
//   shell_shared_saves_bench [clips...]   (default 3000 50000)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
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

void row(const char* label, const std::vector<double>& trips, double seconds, std::uint64_t saves) {
    const bench::Figures f = bench::figures(trips);
    std::printf("  %-34s %7.1f edits/s  round trip p50 %7.1f  p99 %7.1f  max %7.1f ms  %5.2f edits a save\n",
                label, double(trips.size()) / seconds, f.p50, f.p99, f.max,
                saves ? double(trips.size()) / double(saves) : 0.0);
}

void run(core::AppState& app, core::Host& host, std::size_t clips) {
    bench::fill_library(app, clips);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 64; ++i) ids.push_back(app.library->state.media[i * (clips / 64)].id);
    std::printf("library edits, %zu clips with 2000 peaks each\n", clips);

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
        char label[64];
        std::snprintf(label, sizeof label, callers == 1 ? "1 caller (reference: one save)" : "%d callers", callers);
        row(label, trips, seconds, saves_made(*app.library) - saves0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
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
