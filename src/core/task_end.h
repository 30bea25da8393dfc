// A thread's end as others see it: set once when the thread's body returns, waited for with a
// deadline by the shutdown (a std::thread can only be joined without one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ruze::core {

class TaskEnd {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // True when the end came before the deadline.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return ended_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool ended_ = false;
};

// Sets the end when the scope that holds it is left, however it is left.
class SetsEndOnExit {
public:
    explicit SetsEndOnExit(std::shared_ptr<TaskEnd> end) : end_(std::move(end)) {}
    ~SetsEndOnExit() {
        if (end_) end_->set();
    }
    SetsEndOnExit(const SetsEndOnExit&) = delete;
    SetsEndOnExit& operator=(const SetsEndOnExit&) = delete;

private:
    std::shared_ptr<TaskEnd> end_;
};

}  // namespace ruze::core
