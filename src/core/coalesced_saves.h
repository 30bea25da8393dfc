// Saves that a gesture can ask for many times a second, coalesced on a worker of their own: at
// most one save per interval, and the last request is always saved (also at exit). A request
// after a quiet interval is saved at once; the requests within the interval that follows fold
// into one save at its end. The save runs outside the live commands' pool, so a command that
// asks for it never waits on the disk. Once stopped (the application's end), a request saves at
// once on its caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ruze::core {

inline constexpr std::chrono::milliseconds kCoalescedSaveInterval{250};

// The rule alone, on instants the caller gives: the worker runs it on the steady clock, tests on
// an injected one.
class SaveCoalescing {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    explicit SaveCoalescing(std::chrono::nanoseconds interval = kCoalescedSaveInterval) : interval_(interval) {}

    void request() { pending_ = true; }
    bool pending() const { return pending_; }
    // When the asked-for save is due; nothing when none is asked for.
    std::optional<TimePoint> due() const {
        if (!pending_) return std::nullopt;
        if (!last_) return TimePoint::min();
        return *last_ + interval_;
    }
    // Whether a save is to run at `now`; when it is, it counts as run from now on.
    bool take(TimePoint now) {
        auto d = due();
        if (!d || now < *d) return false;
        pending_ = false;
        last_ = now;
        return true;
    }

private:
    std::chrono::nanoseconds interval_;
    std::optional<TimePoint> last_;
    bool pending_ = false;
};

class CoalescedSaves {
public:
    using TimePoint = SaveCoalescing::TimePoint;
    explicit CoalescedSaves(std::function<void()> save,
                            std::chrono::nanoseconds interval = kCoalescedSaveInterval)
        : save_(std::move(save)), rule_(interval), worker_([this] { run(); }) {}
    // Without a worker, on an injected clock: pump() makes the save that is due, on the
    // caller's thread.
    CoalescedSaves(std::function<void()> save, std::chrono::nanoseconds interval, std::function<TimePoint()> clock)
        : save_(std::move(save)), rule_(interval), clock_(std::move(clock)) {}
    ~CoalescedSaves() { stop(); }
    CoalescedSaves(const CoalescedSaves&) = delete;
    CoalescedSaves& operator=(const CoalescedSaves&) = delete;

    // Asks for a save of the current state; never waits for one while the worker runs.
    void request() {
        {
            std::lock_guard lock(mu_);
            if (!stopped_) {
                rule_.request();
                wake_.notify_one();
                return;
            }
        }
        // A command that ends after the shutdown's save: its change is saved all the same.
        std::lock_guard late(late_mu_);
        save_();
    }
    // Saves what is still asked for, at once, and ends the worker. Idempotent.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (worker_.joinable()) worker_.join();
        // What was asked for after the worker's last look (or, without a worker, not pumped yet).
        bool last;
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            last = rule_.pending();
            rule_ = SaveCoalescing(std::chrono::nanoseconds::zero());
        }
        if (last) {
            std::lock_guard late(late_mu_);
            save_();
        }
    }
    void pump() {
        std::unique_lock lock(mu_);
        if (!rule_.take(clock_())) return;
        lock.unlock();
        save_();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (stopping_) break;
            auto due = rule_.due();
            if (!due) {
                wake_.wait(lock);
                continue;
            }
            if (*due > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, *due);
                continue;
            }
            if (!rule_.take(std::chrono::steady_clock::now())) continue;
            lock.unlock();
            save_();
            lock.lock();
        }
        const bool last = rule_.pending();
        lock.unlock();
        if (last) save_();
    }

    std::function<void()> save_;
    std::mutex mu_;
    std::condition_variable wake_;
    SaveCoalescing rule_;
    bool stopping_ = false;
    bool stopped_ = false;  // the worker has made its last save
    std::mutex late_mu_;     // one save at a time after the stop
    std::function<TimePoint()> clock_;
    std::thread worker_;  // last: it starts once the rest is there
};

}  // namespace ruze::core
