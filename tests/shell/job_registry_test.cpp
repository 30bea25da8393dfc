#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ingest/job_registry.h"
#include "shell/runtime.h"

using namespace ruze;
using namespace ruze::ingest;

namespace {

// An executor that only queues, so a test decides when (and whether) tasks run.
struct ManualExecutor {
    std::deque<std::function<void()>> queue;
    Executor executor() {
        return [this](std::function<void()> fn) { queue.push_back(std::move(fn)); };
    }
    void run_all() {
        while (!queue.empty()) {
            auto fn = std::move(queue.front());
            queue.pop_front();
            fn();
        }
    }
};

TEST(JobRegistry, IdsCountUpAndEntriesLeaveWhenTheTicketGoes) {
    auto a = register_job(JobKind::Proxy, "a");
    auto b = register_job(JobKind::Download, "b");
    EXPECT_EQ(b->id(), a->id() + 1);
    EXPECT_EQ(running_job_count(), 2u);
    a.reset();
    EXPECT_EQ(running_job_count(), 1u);
    b->release();
    b->release();  // a second removal finds nothing
    EXPECT_EQ(running_job_count(), 0u);
}

// Callers at once that each register a clip's job unless one runs register one between them; a
// job told to stop no longer counts.
TEST(JobRegistry, RegisteringUnlessAJobOfTheClipRunsRegistersOneAtOnce) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ready{0};
        std::vector<std::unique_ptr<JobTicket>> got(8);
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < got.size(); ++i)
            callers.emplace_back([&, i] {
                ++ready;
                while (ready < static_cast<int>(got.size())) std::this_thread::yield();
                got[i] = register_job_if_idle(JobKind::Proxy, "clip");
            });
        for (std::thread& t : callers) t.join();
        std::size_t registered = 0;
        for (const auto& t : got) registered += t != nullptr;
        ASSERT_EQ(registered, 1u) << "round " << round;
    }
    EXPECT_EQ(running_job_count(), 0u);
    auto first = register_job_if_idle(JobKind::Proxy, "clip");
    ASSERT_TRUE(first);
    EXPECT_FALSE(register_job_if_idle(JobKind::Thumb, "clip"));
    EXPECT_TRUE(register_job_if_idle(JobKind::Proxy, "other"));
    first->stop().request_stop();
    EXPECT_TRUE(register_job_if_idle(JobKind::Proxy, "clip"));
}

TEST(JobRegistry, SpawnedJobsLeaveTheRegistryHoweverTheyEnd) {
    ManualExecutor ex;
    int ran = 0;
    spawn_job(ex.executor(), JobKind::Thumb, "quick", [&](StopHandle&) { ++ran; });
    spawn_job(ex.executor(), JobKind::Proxy, "aborted-before-run", [&](StopHandle&) { ran += 100; });
    EXPECT_EQ(running_job_count(), 2u);  // counted from the start, before running
    abort_media_jobs("aborted-before-run");
    ex.run_all();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(running_job_count(), 0u);

    // A task that the executor discards without running still unregisters.
    spawn_job(ex.executor(), JobKind::Proxy, "dropped", [&](StopHandle&) { ran += 1000; });
    EXPECT_EQ(running_job_count(), 1u);
    ex.queue.clear();
    EXPECT_EQ(running_job_count(), 0u);
    EXPECT_EQ(ran, 1);
}

TEST(JobRegistry, AbortReachesRunningJobsThroughTokenAndHook) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::atomic<int> hook_runs{0};
    spawn_job(shell::task_executor(), JobKind::Download, "x", [&](StopHandle& stop) {
        stop.set_on_abort([&] { ++hook_runs; });
        std::stop_token token = stop.token();
        {
            std::lock_guard lock(m);
            started = true;
        }
        cv.notify_all();
        while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started; });
    }
    auto other = register_job(JobKind::Proxy, "xy");
    auto upper = register_job(JobKind::Proxy, "X");
    abort_media_jobs("x");
    abort_media_jobs("x");  // already told: the hook does not run again
    while (registered_job_count() > 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(hook_runs.load(), 1);
    EXPECT_FALSE(other->stop().stop_requested());
    EXPECT_FALSE(upper->stop().stop_requested());

    abort_all_jobs();
    EXPECT_TRUE(other->stop().stop_requested());
    EXPECT_EQ(running_job_count(), 0u);     // told to stop: no longer counted as running
    EXPECT_EQ(registered_job_count(), 2u);  // but still there until they end
    other.reset();
    upper.reset();
    abort_all_jobs();  // empty registry: nothing to do
    EXPECT_EQ(running_job_count(), 0u);
}

TEST(JobRegistry, AHookInstalledAfterTheAbortRunsAtOnce) {
    auto t = register_job(JobKind::Proxy, "late");
    abort_all_jobs();
    bool killed = false;
    t->stop().set_on_abort([&] { killed = true; });
    EXPECT_TRUE(killed);
}

}  // namespace
