// The application's end, watched from outside: ruze-invoke runs as a child of the test, with a
// stand-in yt-dlp that sleeps (found on PATH, marked by an environment variable), the stand-in
// NDI runtime and a link receiver of the test's own. After it ends nothing of it may remain: no
// tool process, no shared-memory ring or semaphore; the receiver heard StreamEnd, the runtime
// was destroyed. An end that a part holding on cuts short says so by its status, and loses no
// pending change.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/frame.h"
#include "core/coalesced_saves.h"
#include "gui_tests/app_process.h"
#include "ingest/job_lock.h"
#include "ingest/job_runner.h"
#include "model/state_store.h"
#include "qzm/qzm_shm.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "shell/runtime.h"
#include "shell/shutdown.h"
#include "qzm_watch.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ruze::test::slurp;

template <class Pred>
bool poll(Pred pred, std::chrono::milliseconds limit) {
    return ruze::test::poll_until(pred, limit);
}

std::vector<pid_t> marked_processes(const std::string& marker) { return ruze::test::stand_in_tools(marker); }

// One data folder with a library, a stand-in yt-dlp and the environment of a run.
class Shutdown : public ::testing::Test {
protected:
    void SetUp() override {
        marker = "RUZE_SHUTDOWN_TEST_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "dorv-ruze");
        const fs::path ytdlp = dir / "bin" / "yt-dlp";
        // exec: the stand-in is the tool process itself, as ffmpeg and yt-dlp are.
        std::ofstream(ytdlp) << "#!/bin/sh\nexec sleep 60\n";
        fs::permissions(ytdlp, fs::perms::owner_all);

        ruze::model::State st;
        ruze::model::Settings s = ruze::model::default_settings();
        s.announce_name = announce;
        s.output_width = 64;
        s.output_height = 36;
        s.ndi_enabled = true;
        s.api_port = ruze::test::free_port();
        s.qzm_video_codec = "raw";
        s.download_path = (dir / "downloads").string();
        st.settings = s;
        ::setenv("LOCALAPPDATA", dir.c_str(), 1);
        ASSERT_TRUE(ruze::model::save_state(st).ok());

        for (char** p = environ; *p; ++p) {
            const std::string kv = *p;
            if (kv.rfind("PATH=", 0) == 0 || kv.rfind("LOCALAPPDATA=", 0) == 0 || kv.rfind("NDI_", 0) == 0) continue;
            env.push_back(kv);
        }
        env.push_back("PATH=" + (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        env.push_back("LOCALAPPDATA=" + dir.string());
        env.push_back("NDI_RUNTIME_DIR_V6=" RUZE_NDI_TEST_RUNTIME_DIR);
        env.push_back("NDI_TEST_RUNTIME_LOG=" + (dir / "ndi-calls.jsonl").string());
        env.push_back("NDI_TEST_RUNTIME_LIGHT=1");
        env.push_back(marker);
    }
    void TearDown() override {
        for (pid_t p : marked_processes(marker)) ::kill(p, SIGKILL);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    pid_t start(std::vector<std::string> args) {
        args.insert(args.begin(), RUZE_INVOKE_PATH);
        return ruze::test::spawn(args, env, (dir / "output.txt").string());
    }
    std::string output() { return slurp(dir / "output.txt"); }
    std::string log() { return slurp(dir / "dorv-ruze" / "dorv-ruze.log"); }

    // The shared-memory objects that the run's rings opened, from their lines on standard error.
    std::vector<std::string> ring_objects() {
        std::vector<std::string> out;
        const std::string text = output();
        const std::string tag = "[QZM-SHM] opened '/";
        for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
            const auto begin = at + tag.size();
            const std::string name = text.substr(begin, text.find('\'', begin) - begin);
            out.push_back("/dev/shm/" + name);
            out.push_back("/dev/shm/sem." + name + "-sem");
        }
        return out;
    }
    std::uint16_t program_ctrl_port() { return ruze::test::sender_ctrl_port(log(), announce); }
    void expect_nothing_left(const std::string& how) {
        EXPECT_TRUE(marked_processes(marker).empty()) << how << ": a tool outlived the application";
        const auto rings = ring_objects();
        EXPECT_EQ(rings.size(), 4u) << output();
        for (const auto& r : rings) EXPECT_FALSE(fs::exists(r)) << how << ": " << r << " left behind";
        const std::string ndi = slurp(dir / "ndi-calls.jsonl");
        EXPECT_NE(ndi.find("\"call\":\"send_destroy\""), std::string::npos) << how << ": " << ndi;
        EXPECT_NE(ndi.find("\"call\":\"destroy\""), std::string::npos) << how << ": " << ndi;
        EXPECT_NE(log().find("[shutdown] stopped in order"), std::string::npos) << how << ": " << log();
    }

    static inline int runs = 0;
    const std::string announce = "ruze-shutdown-" + std::to_string(::getpid());
    const fs::path dir = fs::temp_directory_path() / ("ruze-shutdown-" + std::to_string(::getpid()));
    std::string marker;
    std::vector<std::string> env;
};

TEST_F(Shutdown, AfterACommandThatStartsAJobNothingRemains) {
    // The download's tool runs when the answer is given; quit_app with kill, and a plain
    // command on the same folder (which resumes the download at start), end the same way.
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"add_remote_media", R"({"url":"https://example.invalid/1"})"},
             {"quit_app", R"({"kill":true})"},
             {"get_settings", "{}"}}) {
        const pid_t pid = start({cmd, args});
        ASSERT_GT(pid, 0);
        const auto status = ruze::test::wait_exit(pid, 60s);
        ASSERT_TRUE(status) << cmd << " did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << cmd << ": status " << *status << "\n" << output();
        expect_nothing_left(cmd);
    }
}

TEST_F(Shutdown, AnExitSignalWhileJobsRunTellsReceiversAndKillsTheTools) {
    // A closed terminal (SIGHUP) and the quit key (SIGQUIT) take SIGTERM's orderly end.
    for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        const std::string name = strsignal(sig);
        std::error_code ec;
        fs::remove(dir / "dorv-ruze" / "dorv-ruze.log", ec);
        fs::remove(dir / "ndi-calls.jsonl", ec);
        const pid_t pid = start({"--wait-jobs", "add_remote_media", R"({"url":"https://example.invalid/2"})"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(poll([&] { return !marked_processes(marker).empty(); }, 60s)) << name << output();
        ASSERT_TRUE(poll([&] { return program_ctrl_port() != 0; }, 30s)) << name << log();
        qzmpeer::Watcher link(program_ctrl_port());
        ASSERT_TRUE(link.handshaken) << name;

        // The tool holds only its standard three: no socket, ring, log or lock file of ours.
        for (pid_t tool : marked_processes(marker))
            EXPECT_EQ(ruze::test::extra_descriptors(tool, 30s), "") << name << " " << tool;

        ::kill(pid, sig);
        const auto status = ruze::test::wait_exit(pid, 30s);
        ASSERT_TRUE(status) << "no end after " << name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + sig) << name << ": status " << *status;
        EXPECT_TRUE(link.wait_for_end(30s)) << name << ": the receiver heard no StreamEnd";
        expect_nothing_left(name);
    }
}

TEST_F(Shutdown, ToolsDieWithAKilledApplication) {
    const pid_t pid = start({"--wait-jobs", "add_remote_media", R"({"url":"https://example.invalid/3"})"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(poll([&] { return !marked_processes(marker).empty(); }, 60s)) << output();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(ruze::test::wait_exit(pid, 30s));
    // The parent-death signal is immediate; the bound only covers a loaded machine.
    EXPECT_TRUE(poll([&] { return marked_processes(marker).empty(); }, 30s)) << "the tool outlived a SIGKILL";
}

TEST_F(Shutdown, RepeatedRunsUnderParallelLoadNeverEndBySignal) {
    // Each run has a data folder of its own; several run at once, mixing commands that start a
    // job with ones that do not.
    const std::vector<std::pair<std::string, std::string>> cmds = {
        {"add_remote_media", R"({"url":"https://example.invalid/4"})"},
        {"get_settings", "{}"},
        {"get_full_state", "{}"},
        {"scan_orphans", "{}"},
    };
    const std::string base_state = slurp(dir / "dorv-ruze" / "dorv-ruze.json");
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    std::atomic<int> next{0};
    constexpr int kRuns = 24;
    auto worker = [&] {
        for (int i; (i = next.fetch_add(1)) < kRuns;) {
            const fs::path own = dir / ("run" + std::to_string(i));
            fs::create_directories(own / "dorv-ruze");
            std::ofstream(own / "dorv-ruze" / "dorv-ruze.json") << base_state;
            std::vector<std::string> e = env;
            for (auto& kv : e)
                if (kv.rfind("LOCALAPPDATA=", 0) == 0) kv = "LOCALAPPDATA=" + own.string();
            const auto& [cmd, args] = cmds[std::size_t(i) % cmds.size()];
            const pid_t pid = ruze::test::spawn({RUZE_INVOKE_PATH, cmd, args}, e, (own / "out.txt").string());
            std::optional<int> status;
            if (pid > 0) status = ruze::test::wait_exit(pid, 120s);
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
                std::lock_guard lock(failures_mutex);
                failures.push_back(cmd + ": " + (status ? std::to_string(*status) : "no end") + "\n" +
                                   slurp(own / "out.txt"));
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_TRUE(poll([&] { return marked_processes(marker).empty(); }, 30s));
}

// A part that does not stop: a command that never returns (the pools are joined without a
// deadline, so the watchdog ends the process), or a job stage that ignores its stop (its step
// gives up at the shared deadline and the rest run).
enum class Stall { CommandPool, JobStage };

std::string cut_short_ring(const fs::path& data) { return "ruze-cut-short " + data.filename().string(); }

[[noreturn]] void end_while_stalled(Stall stall, const fs::path& data) {
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    (void)ruze::platform::log::open_file((data / "dorv-ruze.log").string());
    ruze::core::AppState app;
    app.library = std::make_shared<ruze::core::Library>();
    ruze::model::MediaItem clip;
    clip.id = "clip";
    app.library->state.media.push_back(clip);
    app.library_saves = std::make_shared<ruze::core::CoalescedSaves>(
        [library = app.library] { (void)ruze::core::save_library(*library); });
    // Two changes within one interval: the second one's save is still pending at the end.
    for (double v : {0.25, 0.75}) {
        {
            std::lock_guard lock(app.library->mutex);
            app.library->state.media[0].volume_scale = v;
        }
        app.library_saves->request();
    }
    // Queued but not yet begun, a task would be dropped by its pool's stop: wait for it to run.
    auto begun = std::make_shared<std::promise<void>>();
    auto stalling = [begun](std::chrono::seconds length) {
        return [begun, length] {
            begun->set_value();
            std::this_thread::sleep_for(length);
        };
    };
    if (stall == Stall::CommandPool)
        ruze::shell::spawn_task(stalling(std::chrono::hours(1)));
    else
        ruze::ingest::job_executor(ruze::ingest::Lane::Quick)(stalling(60s));
    begun->get_future().wait();
    // A ring and a job's lock file that the parts that hold on would have removed.
    (void)ruze::qzm::QzmShmProducer::open(cut_short_ring(data), 16, 16, 30, 1, 0).release();
    (void)ruze::ingest::write_job_lock("cut-short", ruze::ingest::JobLockKind::Download, ::getpid());
    ruze::shell::leave_process(0, ruze::shell::shutdown_app(app));
}

// The end exits with the failure status, its log names what held on, and the pending change is
// in the state file.
void expect_cut_short(Stall stall, const std::string& log_line) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs the test again from its start: it finds the folder by the
    // parent's name.
    if (!std::getenv("RUZE_CUT_SHORT_DIR"))
        ::setenv("RUZE_CUT_SHORT_DIR", ("ruze-cut-short-" + std::to_string(::getpid())).c_str(), 1);
    ruze::test::ScratchDir data{fs::temp_directory_path() / std::getenv("RUZE_CUT_SHORT_DIR")};
    fs::create_directories(data.dir / "dorv-ruze");
    EXPECT_EXIT(end_while_stalled(stall, data.dir), ::testing::ExitedWithCode(ruze::shell::kShutdownCutShortStatus), "");
    const std::string log = slurp(data.dir / "dorv-ruze.log");
    EXPECT_NE(log.find(log_line), std::string::npos) << log;
    ::setenv("LOCALAPPDATA", data.dir.c_str(), 1);
    // Nothing of it stays: the ring with its semaphore, the job's lock file.
    const std::string ring = ruze::qzm::qzm_shm_name(cut_short_ring(data.dir));
    EXPECT_FALSE(fs::exists("/dev/shm" + ring)) << ring;
    EXPECT_FALSE(fs::exists("/dev/shm/sem." + ring.substr(1) + "-sem")) << ring;
    EXPECT_FALSE(fs::exists(ruze::ingest::job_lock_path("cut-short", ruze::ingest::JobLockKind::Download)));
    auto saved = ruze::model::load_state();
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved.value().media.size(), 1u);
    EXPECT_EQ(saved.value().media[0].volume_scale, 0.75);
}

TEST(ShutdownCutShort, ACommandThatNeverReturns) {
    expect_cut_short(Stall::CommandPool, "[shutdown] did not stop in time: command pools; ending the process");
}

TEST(ShutdownCutShort, AJobThatIgnoresItsStop) { expect_cut_short(Stall::JobStage, "[shutdown] not stopped: jobs"); }

// A panic (here an exception that escapes a thread) ends the process with 101 at once, and the
// ring with its semaphore and the job's lock file go with it, as at a watchdog's end.
TEST(ShutdownCutShort, APanicLeavesNothingBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!std::getenv("RUZE_PANIC_DIR")) ::setenv("RUZE_PANIC_DIR", ("ruze-panic-" + std::to_string(::getpid())).c_str(), 1);
    ruze::test::ScratchDir data{fs::temp_directory_path() / std::getenv("RUZE_PANIC_DIR")};
    fs::create_directories(data.dir / "dorv-ruze");
    const std::string ring_name = "ruze-panic " + data.dir.filename().string();
    EXPECT_EXIT(
        {
            ::setenv("LOCALAPPDATA", data.dir.c_str(), 1);
            (void)ruze::platform::log::open_file((data.dir / "dorv-ruze.log").string());
            ruze::platform::install_panic_hook();
            ruze::platform::on_panic(ruze::shell::leave_nothing_behind);
            (void)ruze::qzm::QzmShmProducer::open(ring_name, 16, 16, 30, 1, 0).release();
            (void)ruze::ingest::write_job_lock("panic", ruze::ingest::JobLockKind::Download, ::getpid());
            std::thread([] { throw std::runtime_error("escaped"); }).join();
        },
        ::testing::ExitedWithCode(101), "escaped");
    ::setenv("LOCALAPPDATA", data.dir.c_str(), 1);
    const std::string ring = ruze::qzm::qzm_shm_name(ring_name);
    EXPECT_FALSE(fs::exists("/dev/shm" + ring)) << ring;
    EXPECT_FALSE(fs::exists("/dev/shm/sem." + ring.substr(1) + "-sem")) << ring;
    EXPECT_FALSE(fs::exists(ruze::ingest::job_lock_path("panic", ruze::ingest::JobLockKind::Download)));
}

}  // namespace
