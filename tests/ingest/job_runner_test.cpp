// The job runner: first in, first started; never more at once than its bound; a stop drops what
// still waits (unregistering those jobs) and joins the threads once the running ones end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ingest/job_registry.h"
#include "ingest/job_runner.h"

namespace ruze::ingest {
namespace {

// Jobs that wait until released, recording the order in which they started.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::vector<int> started;
    int running = 0, most = 0;

    void run(int id) {
        std::unique_lock lock(mutex);
        started.push_back(id);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --running;
    }
    void wait_started(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return started.size() >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

TEST(JobRunner, FirstInFirstStartedWithinItsBound) {
    JobRunner runner(2);
    Gate gate;
    for (int i = 0; i < 6; ++i) runner.post([&gate, i] { gate.run(i); });
    gate.wait_started(2);
    EXPECT_EQ(runner.running(), 2u);
    EXPECT_EQ(runner.queued(), 4u);
    gate.release();
    EXPECT_TRUE(runner.stop());  // the running ones end; those still queued may be dropped
    std::lock_guard lock(gate.mutex);
    EXPECT_LE(gate.most, 2);
    // The first two started first; a stop may drop the rest before they start. Two jobs taken at
    // once may note their start in either order, so the order is read as sets: the first two are
    // jobs 0 and 1, and what started is the first n jobs, with none skipped.
    ASSERT_GE(gate.started.size(), 2u);
    std::vector<int> first(gate.started.begin(), gate.started.begin() + 2);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1}));
    std::vector<int> all = gate.started;
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], int(i));
}

TEST(JobRunner, StopDropsQueuedJobsAndTheirRegistryEntries) {
    JobRunner runner(1);
    Gate gate;
    const std::size_t before = running_job_count();
    std::atomic<int> bodies{0};
    for (int i = 0; i < 4; ++i)
        spawn_job(runner.executor(), JobKind::Proxy, "clip" + std::to_string(i), [&gate, &bodies, i](StopHandle&) {
            ++bodies;
            gate.run(i);
        });
    gate.wait_started(1);
    EXPECT_EQ(running_job_count(), before + 4) << "queued jobs count as jobs";
    std::thread releaser([&] { gate.release(); });
    EXPECT_TRUE(runner.stop());
    releaser.join();
    EXPECT_EQ(bodies.load(), 1) << "only the running job ran";
    EXPECT_EQ(running_job_count(), before);
    // Posted after the stop: dropped at once.
    spawn_job(runner.executor(), JobKind::Proxy, "late", [&bodies](StopHandle&) { ++bodies; });
    EXPECT_EQ(running_job_count(), before);
    EXPECT_EQ(bodies.load(), 1);
}

TEST(JobRunner, StopGivesUpAtItsDeadlineWhileAJobRuns) {
    JobRunner runner(1);
    Gate gate;
    runner.post([&gate] { gate.run(0); });
    gate.wait_started(1);
    EXPECT_FALSE(runner.stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    gate.release();
    EXPECT_TRUE(runner.stop());
}

// What the exit prompt counts: a job told to stop is no longer running, even while it still waits
// for its lane behind a running one; it leaves the registry once the lane lets it go.
TEST(JobRunner, AJobToldToStopIsNotCountedWhileItWaitsForItsLane) {
    JobRunner runner(1);
    Gate gate;
    const std::size_t before = registered_job_count();
    spawn_job(runner.executor(), JobKind::Proxy, "encoding", [&gate](StopHandle&) { gate.run(0); });
    spawn_job(runner.executor(), JobKind::Proxy, "queued", [&gate](StopHandle&) { gate.run(1); });
    gate.wait_started(1);
    EXPECT_TRUE(media_has_jobs("queued"));
    abort_media_jobs("queued");
    EXPECT_EQ(running_job_count(), 1u);
    EXPECT_EQ(registered_job_count(), before + 2);  // still in its lane's queue
    EXPECT_FALSE(media_has_jobs("queued"));
    EXPECT_TRUE(media_has_jobs("encoding"));
    gate.release();
    EXPECT_TRUE(runner.stop());
    EXPECT_EQ(registered_job_count(), before);
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.started, std::vector<int>{0});
}

// A pause holds its task on the timer's thread, not a lane's: due tasks run in the order they fall
// due, one whose job is told to stop goes unrun, and a stop drops whatever still waits.
TEST(PauseTimer, RunsInDueOrderAndLetsGoOfDroppedTasks) {
    using namespace std::chrono_literals;
    PauseTimer timer;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> ran;
    auto note = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            ran.push_back(id);
            cv.notify_all();
        };
    };
    timer.after(300ms, note(1), [] { return false; });
    timer.after(10ms, note(0), [] { return false; });
    timer.after(0ms, note(2), [] { return true; });  // its job was told to stop
    timer.after(1h, note(3), [] { return false; });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return ran.size() >= 2; });
        EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    }
    EXPECT_EQ(timer.waiting(), 1u);  // the hour's
    timer.stop();
    EXPECT_EQ(timer.waiting(), 0u);
    timer.after(0ms, note(4), [] { return false; });  // after the stop: dropped at once
    EXPECT_EQ(timer.waiting(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
}

TEST(JobRunner, DefaultBoundIsHalfTheCoresAndAtLeastTwo) {
    EXPECT_EQ(default_job_concurrency(), std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2));
}

}  // namespace
}  // namespace ruze::ingest
