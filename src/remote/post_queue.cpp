/*
 * Workers share one mutex, one condition variable and two stores: a first-in, first-out queue of
 * jobs ready to run and a map of delayed jobs sorted by due time. A worker moves the due jobs into
 * the ready queue, then runs the front one with the mutex released. Shutdown sets the stop flag,
 * empties both stores, wakes the workers and joins them; a job still running sees the flag through
 * a thread-local pointer.
 */
#include "remote/post_queue.h"

#include "platform/log.h"

namespace ruze::remote {

namespace {
// Each worker points this at its queue's stop flag; on other threads it stays null and
// post_cancelled gives false.
thread_local const std::atomic<bool>* current_stop = nullptr;
}  // namespace

PostQueue::PostQueue(std::size_t workers, std::size_t capacity) : capacity_(capacity ? capacity : 1) {
    for (std::size_t i = 0; i < (workers ? workers : 1); ++i) threads_.emplace_back([this] { work(); });
}

PostQueue::~PostQueue() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a worker between its test of stop_ and its wait cannot miss the
        // wake-up.
        stop_ = true;
        ready_.clear();
        later_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

bool PostQueue::post_cancelled() { return current_stop && current_stop->load(); }

void PostQueue::push_ready(std::unique_lock<std::mutex>&, PostJob job) {
    if (ready_.size() >= capacity_) {
        const std::uint64_t n = ++dropped_;
        platform::log::warn(ready_.front().drop_warning + " (" + std::to_string(n) + " dropped in all)");
        ready_.pop_front();
    }
    ready_.push_back(std::move(job));
}

void PostQueue::post(PostJob job) {
    {
        std::unique_lock lock(mutex_);
        if (stop_) return;
        push_ready(lock, std::move(job));
    }
    cv_.notify_one();
}

void PostQueue::post_after(std::chrono::milliseconds delay, PostJob job) {
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        later_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    cv_.notify_one();  // a worker may have to wake sooner than it planned
}

void PostQueue::work() {
    current_stop = &stop_;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto now = std::chrono::steady_clock::now();
        while (!later_.empty() && later_.begin()->first <= now) {
            PostJob due = std::move(later_.begin()->second);
            later_.erase(later_.begin());
            push_ready(lock, std::move(due));
        }
        if (ready_.empty()) {
            if (later_.empty())
                cv_.wait(lock);
            else
                cv_.wait_until(lock, later_.begin()->first);
            // After a notify, a timeout or a spurious wake-up, stop_ and the due times are looked
            // at afresh.
            continue;
        }
        PostJob job = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        job.run();
        job = {};  // its captures go outside the lock too
        lock.lock();
    }
}

PostQueue& integration_posts() {
    static PostQueue queue;
    return queue;
}

}  // namespace ruze::remote
