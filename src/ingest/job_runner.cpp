#include "ingest/job_runner.h"

#include <algorithm>

namespace ruze::ingest {

JobRunner::JobRunner(std::size_t max_running) : max_running_(std::max<std::size_t>(1, max_running)) {}

JobRunner::~JobRunner() { stop(); }

void JobRunner::post(std::function<void()> task) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::unique_lock lock(mutex_);
    if (stopping_) {
        dropped = std::move(task);
        return;
    }
    queue_.push_back(std::move(task));
    // Threads start as work arrives, up to the bound, and then stay for the next jobs.
    if (waiting_ == 0 && spawned_ < max_running_) {
        threads_.emplace_back([this] { work(); });
        ++spawned_;
    } else
        wake_.notify_one();
}

void JobRunner::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --waiting_;
        if (stopping_) break;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        --running_;
    }
    ++exited_;
    idle_.notify_all();
}

bool JobRunner::stop(std::chrono::steady_clock::time_point deadline) {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        wake_.notify_all();
        const auto all_out = [&] { return exited_ == spawned_; };
        if (deadline == std::chrono::steady_clock::time_point::max())
            idle_.wait(lock, all_out);
        else if (!idle_.wait_until(lock, deadline, all_out))
            return false;  // a job that does not end keeps its thread; the process ends it
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    return true;
}

std::size_t JobRunner::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t JobRunner::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

Executor JobRunner::executor() {
    return [this](std::function<void()> task) { post(std::move(task)); };
}

PauseTimer::~PauseTimer() { stop(); }

void PauseTimer::after(std::chrono::milliseconds pause, std::function<void()> task, std::function<bool()> dropped) {
    std::function<void()> refused;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    if (stopping_) {
        refused = std::move(task);
        return;
    }
    entries_.push_back(Entry{std::chrono::steady_clock::now() + pause, std::move(task), std::move(dropped)});
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wake_.notify_one();
}

void PauseTimer::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Due tasks run, and those of jobs told to stop go, outside the lock: either may reach the
        // job registry or a lane.
        std::vector<Entry> due, gone;
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::milliseconds(100);
        for (std::size_t i = 0; i < entries_.size();) {
            Entry& e = entries_[i];
            const bool drop = e.dropped && e.dropped();
            if (drop || e.due <= now) {
                (drop ? gone : due).push_back(std::move(e));
                entries_[i] = std::move(entries_.back());
                entries_.pop_back();
                continue;
            }
            next = std::min(next, e.due);
            ++i;
        }
        if (!due.empty() || !gone.empty()) {
            lock.unlock();
            for (Entry& e : due) e.task();
            due.clear();
            gone.clear();
            lock.lock();
            continue;
        }
        if (entries_.empty())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
}

void PauseTimer::stop() {
    std::vector<Entry> dropped;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(entries_);
        thread.swap(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

std::size_t PauseTimer::waiting() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t default_job_concurrency() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::max<std::size_t>(2, cores / 2);
}

LaneBounds default_lane_bounds() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return {default_job_concurrency(), std::max<std::size_t>(1, cores / 4), 3};
}

JobLanes::JobLanes(LaneBounds bounds) : quick_(bounds.quick), proxy_(bounds.proxy), download_(bounds.download) {}

JobRunner& JobLanes::lane(Lane lane) {
    switch (lane) {
        case Lane::Quick: return quick_;
        case Lane::Proxy: return proxy_;
        case Lane::Download: return download_;
    }
    return quick_;
}

bool JobLanes::stop(std::chrono::steady_clock::time_point deadline) {
    // Each lane drops its queue and waits for its running stages; a stage that ends meanwhile may
    // queue its job's next stage on a lane stopped later, which then drops it.
    pauses_.stop();
    bool stopped = true;
    for (Lane l : {Lane::Download, Lane::Proxy, Lane::Quick}) stopped = lane(l).stop(deadline) && stopped;
    return stopped;
}

JobLanes& job_lanes() {
    // Never destroyed: jobs are stopped by the application's shutdown, not by static teardown.
    static auto* lanes = new JobLanes(default_lane_bounds());
    return *lanes;
}

Executor job_executor(Lane lane) { return job_lanes().executor(lane); }

}  // namespace ruze::ingest
