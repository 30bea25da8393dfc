/*
 * Checks what happens when a window or the whole application is asked to close while background
 * jobs run, and when a dead page is no longer reloaded. The decision is first tested as a pure
 * table, then through the close and run events, where true means the exit is held back. Those
 * events depend on process-wide state: the exit_confirmed and exit_warning flags and the job
 * registry, which FakeJob fills. The fixture therefore sets the flags before each test and clears
 * up after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "commands/app_commands.h"
#include "ingest/job_registry.h"
#include "core/exit_flags.h"
#include "shell/exit_handling.h"
#include "shell/startup.h"
#include "test_support.h"

using namespace ruze;
using shell::ExitDecision;

namespace {

// A confirmed exit wins over everything, then having no jobs, and only then does the warning
// setting count. With 3 jobs and the warning on, a confirmed exit still goes on; unconfirmed with
// 2 jobs, the same setting prevents it.
TEST(ExitDecisionTable, InItsOrder) {
    struct Case {
        bool confirmed;
        std::size_t jobs;
        bool warn;
        ExitDecision expected;
    };
    const Case cases[] = {
        {true, 3, true, ExitDecision::GoOn},    {true, 3, false, ExitDecision::GoOn},
        {false, 0, true, ExitDecision::GoOn},   {false, 0, false, ExitDecision::GoOn},
        {false, 2, false, ExitDecision::KillThenGoOn},
        {false, 2, true, ExitDecision::Prevent},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shell::decide_exit(c.confirmed, c.jobs, c.warn), c.expected)
            << c.confirmed << " " << c.jobs << " " << c.warn;
}

TEST(PageDeaths, TheThirdDeathWithinAMinuteGivesUp) {
    using namespace std::chrono_literals;
    // Times are made up and passed in, so the minute is tested without waiting. The hour keeps
    // every case away from the clock's zero point.
    const auto t0 = shell::PageDeaths::TimePoint{} + 1h;
    struct Case {
        std::vector<std::chrono::seconds> deaths;
        bool reload_after_last;
    } cases[] = {
        {{0s}, true},
        {{0s, 10s}, true},
        {{0s, 10s, 20s}, false},
        {{0s, 10s, 60s}, true},          // the first one has left the minute
        {{0s, 30s, 60s, 70s}, false},    // the two before it are within the minute
        {{0s, 100s, 200s, 300s}, true},  // a page that dies now and then keeps coming back
    };
    // A death exactly 60 seconds old no longer counts. For 0, 10, 60 the last death sees only 10
    // and itself, two in all, so the page reloads. For 0, 30, 60, 70 it sees 30, 60 and itself,
    // three, so it gives up.
    for (const Case& c : cases) {
        shell::PageDeaths deaths;
        bool reload = true;
        for (auto at : c.deaths) reload = deaths.reload_after(t0 + at);
        EXPECT_EQ(reload, c.reload_after_last) << c.deaths.size() << " deaths, the last at " << c.deaths.back().count();
    }
}

// A stand-in for a background job: it runs until told to stop (unless stubborn) and leaves the
// registry when it ends.
class FakeJob {
public:
    explicit FakeJob(bool stubborn = false) {
        // Registered here and not in the thread, so the job is counted as soon as the constructor
        // returns.
        ticket_ = ingest::register_job(ingest::JobKind::Proxy, "clip");
        if (!stubborn) {
            // The thread keeps using this object, which is why the destructor must join it before
            // the ticket goes away.
            thread_ = std::thread([this] {
                while (!ticket_->stop().stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ticket_->release();
            });
        }
    }
    ~FakeJob() {
        // The stop must be requested before the join, or the loop in the thread would never end. A
        // stubborn job has no thread, so joinable() is false and nothing is waited for.
        ticket_->stop().request_stop();
        if (thread_.joinable()) thread_.join();
    }
    bool told_to_stop() const { return ticket_->stop().stop_requested(); }
    void finish() { ticket_->release(); }

private:
    std::unique_ptr<ingest::JobTicket> ticket_;
    std::thread thread_;
};

// Gives the host a window count that a test can change, since the run event treats an exit with no
// window left differently.
class WindowedHost : public shell::HeadlessHost {
public:
    WindowedHost() : HeadlessHost(nullptr) {}
    int window_count() const override { return windows; }
    int windows = 1;
};

class ExitHandling : public ::testing::Test {
protected:
    test::DataFolder data;
    WindowedHost host;
    std::shared_ptr<core::AppState> app = shell::setup_app(host);
    test::EndsApp ends{app};  // its link senders and rings go before the host
    // Runs after the members are built, so these values replace whatever setup_app left in the
    // flags.
    void SetUp() override {
        core::exit_confirmed = false;
        core::exit_warning = true;
    }
    void TearDown() override {
        ingest::abort_all_jobs();
        // quit_app sets this flag for the whole process. Left true, it would let later exits
        // through without counting jobs.
        core::exit_confirmed = false;
    }
    std::vector<std::string> confirm_payloads() {
        std::vector<std::string> out;
        for (auto& [name, payload] : host.events())
            if (name == "confirm-exit-jobs") out.push_back(payload);
        return out;
    }
};

TEST_F(ExitHandling, NoJobsClosesWithoutAnyEvent) {
    // Start-up may have sent notices of its own (a port taken by another program).
    const auto before = host.events().size();
    EXPECT_FALSE(shell::on_window_close_requested(*app, host));
    EXPECT_FALSE(shell::on_run_event(*app, host));
    EXPECT_EQ(host.events().size(), before);
}

TEST_F(ExitHandling, WarningOnHoldsTheCloseBackAndAsksEachTime) {
    FakeJob a, b;
    EXPECT_TRUE(shell::on_window_close_requested(*app, host));
    EXPECT_TRUE(shell::on_window_close_requested(*app, host));
    // The payload is the number of jobs as text. The second close asks again: a question still
    // unanswered does not silence the next one.
    EXPECT_EQ(confirm_payloads(), (std::vector<std::string>{"2", "2"}));
    EXPECT_FALSE(a.told_to_stop());
    EXPECT_TRUE(shell::on_run_event(*app, host));  // a window is still there to answer
    EXPECT_EQ(confirm_payloads().size(), 3u);
}

TEST_F(ExitHandling, WarningOffStopsTheJobsAndCloses) {
    FakeJob a, b;
    core::exit_warning = false;  // as update_settings would, without a restart
    EXPECT_FALSE(shell::on_window_close_requested(*app, host));
    EXPECT_TRUE(a.told_to_stop());
    EXPECT_TRUE(b.told_to_stop());
    EXPECT_TRUE(confirm_payloads().empty());
}

TEST_F(ExitHandling, AJobThatNeverEndsOnlyDelaysTheClose) {
    FakeJob stubborn(true);
    core::exit_warning = false;
    EXPECT_FALSE(shell::on_window_close_requested(*app, host));
    EXPECT_TRUE(stubborn.told_to_stop());
    // The close went on although the job is still registered, so the wait for stopped jobs has a
    // limit. Its ticket is released only by finish() below.
    EXPECT_EQ(ingest::registered_job_count(), 1u);
    stubborn.finish();
}

TEST_F(ExitHandling, AnExitHeldBackWithNoWindowLeftStopsTheJobsAndExits) {
    FakeJob job;
    // The warning is on, so one job would normally hold the exit back. With no window nobody could
    // answer the question, so the job is stopped instead and no event is sent.
    host.windows = 0;
    EXPECT_FALSE(shell::on_run_event(*app, host));
    EXPECT_TRUE(job.told_to_stop());
    EXPECT_TRUE(confirm_payloads().empty());
}

TEST_F(ExitHandling, QuitAppConfirmsAndExits) {
    FakeJob job;
    // The kill argument is required. Without it the command must fail before it touches the flag
    // or the host.
    test::Answer missing = test::invoke(*app, host, "quit_app", "{}");
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(core::exit_confirmed);
    EXPECT_FALSE(host.exit_code().has_value());

    test::Answer leave = test::invoke(*app, host, "quit_app", R"({"kill":false})");
    EXPECT_EQ(leave.json, "null");
    EXPECT_TRUE(core::exit_confirmed);
    EXPECT_FALSE(job.told_to_stop());
    EXPECT_EQ(host.exit_code(), 0);
    // From now on every close goes through without counting jobs.
    EXPECT_FALSE(shell::on_window_close_requested(*app, host));
    EXPECT_FALSE(shell::on_run_event(*app, host));
    EXPECT_TRUE(confirm_payloads().empty());

    // Even after the exit was confirmed, a second quit_app with kill set still stops the job that
    // the first one left running.
    test::Answer kill = test::invoke(*app, host, "quit_app", R"({"kill":true})");
    EXPECT_EQ(kill.json, "null");
    EXPECT_TRUE(job.told_to_stop());
}

}  // namespace
