// Threads that run beside the code that starts them and are never joined by it (decode threads,
// background decodes, titler and webhook posts): counted by name while they run, so that the
// application's shutdown waits for them to end before the process leaves, and names those that
// did not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_starter.h"

namespace ruze::core {

namespace detail {
struct DetachedThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, int> running;  // by name
};
inline DetachedThreads& detached_threads() {
    static auto* d = new DetachedThreads;  // never destroyed: counted threads may outlive main
    return *d;
}
}  // namespace detail

// Runs fn on a thread of its own (made by the starter: core/thread_starter.h), counted under name
// until fn returns. Throws std::system_error, as std::thread does, when no thread can be started
// (then nothing is counted).
template <class F>
void start_detached(const char* name, F&& fn) {
    auto& d = detail::detached_threads();
    {
        std::lock_guard lock(d.mutex);
        ++d.running[name];
    }
    auto done = [&d, name] {
        {
            std::lock_guard lock(d.mutex);
            if (--d.running[name] == 0) d.running.erase(name);
        }
        d.ended.notify_all();
    };
    try {
        start_thread([fn = std::forward<F>(fn), done]() mutable {
            struct Done {
                decltype(done)& f;
                ~Done() { f(); }
            } at_end{done};
            fn();
        });
    } catch (...) {
        done();
        throw;
    }
}

// Waits until no counted thread runs, at most until the deadline; the names still running
// (with their counts), empty when all ended.
inline std::vector<std::string> wait_detached_threads(std::chrono::steady_clock::time_point deadline) {
    auto& d = detail::detached_threads();
    std::unique_lock lock(d.mutex);
    d.ended.wait_until(lock, deadline, [&] { return d.running.empty(); });
    std::vector<std::string> out;
    for (const auto& [name, n] : d.running) out.push_back(name + " (" + std::to_string(n) + ")");
    return out;
}

}  // namespace ruze::core
