// What the shell benchmarks share: a call through the real dispatcher, its round trip,
// p50/p99/max of a sample, and a large library to run them on.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "model/records.h"
#include "shell/dispatcher.h"

namespace ruze::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Call {
    std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
    std::future<void> answered = done->get_future();
};

inline std::unique_ptr<Call> invoke(core::AppState& app, core::Host& host, const std::string& name, const std::string& args) {
    auto c = std::make_unique<Call>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    shell::invoke_handler(app, host, name, args, [done = c->done, once](bool, std::string) {
        if (!once->exchange(true)) done->set_value();
    });
    return c;
}

// Milliseconds of one round trip; 10 s when no answer came.
inline double round_trip(core::AppState& app, core::Host& host, const std::string& name, const std::string& args) {
    const auto t0 = Clock::now();
    auto c = invoke(app, host, name, args);
    if (c->answered.wait_for(10s) != std::future_status::ready) return 10000.0;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};

inline Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
    return {at(0.50), at(0.99), v.back()};
}

// A library of `clips` audio clips in one scene, each with 2,000 peaks: the size of a large show.
inline void fill_library(core::AppState& app, std::size_t clips) {
    std::lock_guard lock(app.library->mutex);
    model::State& s = app.library->state;
    s.media.clear();
    model::Scene scene = model::new_scene("Big");
    for (std::size_t i = 0; i < clips; ++i) {
        model::MediaItem m = model::new_media_item("Clip " + std::to_string(i), model::MediaKind::LocalAudio, "/m/"
                                                   + std::to_string(i));
        std::vector<float> peaks(2000);
        for (std::size_t k = 0; k < peaks.size(); ++k) peaks[k] = float(std::abs(std::sin(double(k + i) / 40.0)));
        m.waveform_peaks = std::move(peaks);
        scene.media_ids.push_back(m.id);
        s.media.push_back(std::move(m));
    }
    s.scenes = {scene};
    s.active_scene_id = scene.id;
}

}  // namespace ruze::bench
