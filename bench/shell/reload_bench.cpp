// The backend's side of the page's reload, through the real dispatcher, for a library of N clips
// with 2,000 peaks each: get_full_state with every peak (what every reload cost before) and with
// peak revisions, one batch of 256 clips' peaks, one clip's record, and the longest wait for the
// library lock, to write and to read (what a fire's lookup waits), while each form of
// get_full_state runs. Printed beside a copy of the whole answer's bytes, measured in the same run.
//   reload_bench [clips...]      (default 1000 5000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "bench_calls.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "shell/shutdown.h"
#include "shell/startup.h"

namespace {

using namespace ruze;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Milliseconds of one call and the answer's size.
std::pair<double, std::size_t> call(core::AppState& app, core::Host& host, const std::string& name,
                                    const std::string& args) {
    std::promise<std::size_t> size;
    auto got = size.get_future();
    const auto t0 = Clock::now();
    shell::invoke_handler(app, host, name, args, [&size](bool, std::string text) { size.set_value(text.size()); });
    const std::size_t n = got.get();
    return {ms_since(t0), n};
}

struct Figures {
    double p50, p99, max;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
    return {at(0.50), at(0.99), v.back()};
}

// The longest wait for the library lock, taken again and again while one call runs: what a
// command or job that writes (write) or a fire's lookup (read) meanwhile waits at most.
double longest_lock_wait(core::AppState& app, core::Host& host, const std::string& name, const std::string& args,
                         bool write) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call(app, host, name, args);
        done = true;
    });
    double longest = 0;
    while (!done) {
        const auto t0 = Clock::now();
        if (write)
            std::lock_guard lock(app.library->mutex);
        else
            std::shared_lock lock(app.library->mutex);
        longest = std::max(longest, ms_since(t0));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    caller.join();
    return longest;
}

void print(const char* label, const std::vector<double>& v, std::size_t bytes) {
    const Figures f = figures(v);
    std::printf("  %-44s p50 %7.2f  p99 %7.2f  max %7.2f ms  (%.2f MB)\n", label, f.p50, f.p99, f.max,
                double(bytes) / 1e6);
}

// One application for every size: once shut down, a process takes no more commands.
void run(const std::shared_ptr<core::AppState>& app, core::Host& host, std::size_t clips) {
    bench::fill_library(*app, clips);
    std::string first;
    {
        std::lock_guard lock(app->library->mutex);
        first = app->library->state.media.front().id;
    }
    std::string batch = "{\"ids\":[";
    for (std::size_t i = 0; i < std::min<std::size_t>(256, clips); ++i)
        batch += (i ? ",\"" : "\"") + app->library->state.media[i].id + "\"";
    batch += "]}";

    constexpr int kRuns = 15;
    std::vector<double> values, revisions, peaks, item, copy, held_copy, wait_values, wait_revisions, read_values,
        read_revisions;
    std::size_t values_bytes = 0, revisions_bytes = 0, peaks_bytes = 0, item_bytes = 0;
    for (int r = 0; r < kRuns; ++r) {
        auto [t1, n1] = call(*app, host, "get_full_state", "{}");
        values.push_back(t1);
        values_bytes = n1;
        auto [t2, n2] = call(*app, host, "get_full_state", R"({"peakRevisions":true})");
        revisions.push_back(t2);
        revisions_bytes = n2;
        auto [t3, n3] = call(*app, host, "get_media_peaks", batch);
        peaks.push_back(t3);
        peaks_bytes = n3;
        auto [t4, n4] = call(*app, host, "get_media_item", "{\"id\":\"" + first + "\"}");
        item.push_back(t4);
        item_bytes = n4;
        // References: a copy of the whole answer's bytes, and the copy of every clip (peaks included)
        // that the answer with every peak makes under the library lock.
        std::string src(values_bytes, 'x');
        auto t0 = Clock::now();
        std::string dst(src.size(), '\0');
        std::memcpy(dst.data(), src.data(), src.size());
        copy.push_back(ms_since(t0));
        t0 = Clock::now();
        {
            std::lock_guard lock(app->library->mutex);
            std::vector<model::MediaItem> media = app->library->state.media;
            held_copy.push_back(ms_since(t0));
        }
        wait_values.push_back(longest_lock_wait(*app, host, "get_full_state", "{}", true));
        wait_revisions.push_back(longest_lock_wait(*app, host, "get_full_state", R"({"peakRevisions":true})", true));
        read_values.push_back(longest_lock_wait(*app, host, "get_full_state", "{}", false));
        read_revisions.push_back(longest_lock_wait(*app, host, "get_full_state", R"({"peakRevisions":true})", false));
    }
    std::printf("reload commands, %zu clips with 2000 peaks each, %d runs\n", clips, kRuns);
    print("get_full_state, every peak", values, values_bytes);
    print("get_full_state, peak revisions", revisions, revisions_bytes);
    print("get_media_peaks, 256 clips", peaks, peaks_bytes);
    print("get_media_item, one clip", item, item_bytes);
    print("reference: copy of the whole answer's bytes", copy, values_bytes);
    print("reference: copying every clip under the lock", held_copy, 0);
    print("longest write-lock wait, full state every peak", wait_values, 0);
    print("longest write-lock wait, full state revisions", wait_revisions, 0);
    print("longest read-lock wait, full state every peak", read_values, 0);
    print("longest read-lock wait, full state revisions", read_revisions, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000, 5000};
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("ruze-reload-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    ::setenv("LOCALAPPDATA", (work / "data").c_str(), 1);
    shell::HeadlessHost host{nullptr};
    std::shared_ptr<core::AppState> app = shell::setup_app(host);
    for (std::size_t n : sizes) run(app, host, n);
    (void)shell::shutdown_app(*app);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
