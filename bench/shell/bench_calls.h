// What the shell benchmarks share: a call through the real dispatcher, its round trip, and
// p50/p99/max of a sample.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace ruze::bench
