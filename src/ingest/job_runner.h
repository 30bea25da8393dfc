// The background jobs' own runners, apart from the pool that answers commands: each a FIFO queue
// and a bounded number of stages (so of tool processes) at once. A job waits for its tools on a
// runner thread, never on a command thread; a stage not yet started stays queued with its marks
// showing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ingest/job_registry.h"

namespace ruze::ingest {

class JobRunner {
public:
    explicit JobRunner(std::size_t max_running);
    ~JobRunner();  // stop() with no deadline
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Queues the task; it starts when fewer than max_running run. After stop() the task is
    // dropped unrun (a job's ticket then unregisters it).
    void post(std::function<void()> task);

    // Drops every queued task, waits for the running ones to end and joins the threads, at most
    // until the deadline. True when every thread was joined.
    bool stop(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    std::size_t queued() const;
    std::size_t running() const;
    std::size_t max_running() const { return max_running_; }

    // post() as an executor value.
    Executor executor();

private:
    void work();

    const std::size_t max_running_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t waiting_ = 0;  // threads waiting for a task
    std::size_t running_ = 0;
    std::size_t spawned_ = 0;  // threads started, joined or not
    std::size_t exited_ = 0;
    bool stopping_ = false;
};

// Holds tasks for a pause before they are handed on, all on one thread of its own: a job that waits
// to try a step again holds no lane's slot meanwhile. A task whose `dropped` test comes true while
// it waits (its job was told to stop) is let go within a tenth of a second, unrun.
class PauseTimer {
public:
    PauseTimer() = default;
    ~PauseTimer();  // stop()
    PauseTimer(const PauseTimer&) = delete;
    PauseTimer& operator=(const PauseTimer&) = delete;

    // Runs task on the timer's thread once the pause has passed (it should only hand work on).
    // After stop() the task is dropped at once.
    void after(std::chrono::milliseconds pause, std::function<void()> task, std::function<bool()> dropped);
    // Drops every waiting task unrun and joins the thread.
    void stop();
    std::size_t waiting() const;

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::function<void()> task;
        std::function<bool()> dropped;
    };
    void loop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry> entries_;
    std::thread thread_;
    bool stopping_ = false;
};

// max(2, cores / 2): tools are CPU-heavy, and commands and the live outputs need the rest.
std::size_t default_job_concurrency();

// Where a job's stage runs. The quick steps of a clip (probe, thumbnail, peaks) have a lane of
// their own, so a new clip is shown at once however many encodes and downloads are running; each
// slow kind has its own bound, so neither starves the other and the machine stays usable.
enum class Lane : std::uint8_t { Quick, Proxy, Download };

struct LaneBounds {
    std::size_t quick;
    std::size_t proxy;
    std::size_t download;
};

// Quick: default_job_concurrency(). Proxy: max(1, cores / 4), an encode keeps several cores busy.
// Download: 3, mostly waiting on the network.
LaneBounds default_lane_bounds();

class JobLanes {
public:
    explicit JobLanes(LaneBounds bounds);
    JobRunner& lane(Lane lane);
    Executor executor(Lane lane) { return this->lane(lane).executor(); }
    // The pauses of the jobs that run in these lanes.
    PauseTimer& pauses() { return pauses_; }
    // Drops the paused jobs, then stops the three runners against one deadline; true when all
    // their threads were joined.
    bool stop(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

private:
    JobRunner quick_, proxy_, download_;
    PauseTimer pauses_;
};

// The process-wide lanes of the application's jobs, made on first use.
JobLanes& job_lanes();
Executor job_executor(Lane lane);

}  // namespace ruze::ingest
