// The commands an operator needs on air answer while the application is busy: many jobs queued
// behind a stand-in tool that sleeps, an output queue that stays full, a long orphan scan, a
// burst of fires. Each busy state lasts far longer than the bound the answers must meet (or, for
// the scan, the answers must come before the scan's own).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "gui_tests/app_process.h"
#include "ingest/job_registry.h"
#include "core/process.h"
#include "model/state_store.h"
#include "output/ndi_command.h"
#include "qzm_sender/qzm_command.h"
#include "shell/shutdown.h"
#include "shell/startup.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ruze;

// Far below each busy state's length, and generous for a loaded two-core machine.
constexpr auto kBound = 5s;

struct Pending {
    std::string name;
    std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise;
    std::shared_future<std::pair<bool, std::string>> answer;
};

Pending call(core::AppState& app, core::Host& host, std::string name, std::string args) {
    Pending p{std::move(name), std::make_shared<std::promise<std::pair<bool, std::string>>>(), {}};
    p.answer = p.promise->get_future().share();
    auto done = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(shell::invoke_handler(app, host, p.name, std::move(args), [promise = p.promise, done](bool ok, std::string json) {
        if (!done->exchange(true)) promise->set_value({ok, std::move(json)});
    }));
    return p;
}

class Busy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work = fs::temp_directory_path() / ("ruze-busy-" + std::to_string(::getpid()));
        fs::create_directories(work / "bin");
        // The stand-in ffprobe of every import: a tool that takes a minute.
        std::ofstream(work / "bin" / "ffprobe") << "#!/bin/sh\nexec sleep 60\n";
        fs::permissions(work / "bin" / "ffprobe", fs::perms::owner_all);
        ::setenv("PATH", ((work / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

        data = std::make_unique<test::DataFolder>();
        model::State st;
        model::Settings s = model::default_settings();
        s.announce_name = "ruze-busy-" + std::to_string(::getpid());
        s.output_width = 64;
        s.output_height = 36;
        s.ndi_enabled = false;
        s.api_port = test::free_port();
        s.qzm_video_codec = "raw";
        s.proxy_media_path = (work / "proxies").string();
        s.thumbnail_cache_path = (work / "thumbs").string();
        st.settings = s;
        model::MediaItem m;
        m.id = "clip";
        m.name = "Clip";
        m.local_path = (work / "clip.mp4").string();
        m.duration_secs = 60.0;
        st.media.push_back(m);
        model::Scene scene = model::new_scene("Scene 1");
        scene.media_ids.push_back("clip");
        st.active_scene_id = scene.id;
        st.scenes.push_back(scene);
        ASSERT_TRUE(model::save_state(st).ok());
        app = shell::setup_app(host);
    }
    static void TearDownTestSuite() {
        // The application's own end, in process: everything stops in time.
        EXPECT_EQ(shell::shutdown_app(*app), std::vector<std::string>{});
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    void TearDown() override {
        ingest::abort_all_jobs();
        core::kill_all_tool_processes();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (ingest::running_job_count() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }

    // Every command on air answers within the bound while `still_busy` holds, and still held when
    // the last answer came.
    void expect_answers(const std::string& state, const std::function<bool()>& still_busy) {
        const std::vector<std::pair<std::string, std::string>> commands = {
            {"play_to_ndi", R"({"id":"clip","force":true})"},
            {"stop_video", "{}"},
            {"get_playback_state", "{}"},
            {"get_full_state", "{}"},
            {"quit_app", R"({"kill":false})"},
        };
        for (const auto& [name, args] : commands) {
            Pending p = call(*app, host, name, args);
            EXPECT_EQ(p.answer.wait_for(kBound), std::future_status::ready) << name << " while " << state;
        }
        EXPECT_TRUE(still_busy()) << state << " was over before the commands were answered";
    }

    static inline fs::path work;
    static inline std::unique_ptr<test::DataFolder> data;
    static inline shell::HeadlessHost host{nullptr};
    static inline std::shared_ptr<core::AppState> app;
};

TEST_F(Busy, ManyImportsQueuedBehindSlowTools) {
    for (int i = 0; i < 50; ++i) {
        const fs::path file = work / ("import" + std::to_string(i) + ".mp4");
        std::ofstream(file) << "x";
        Pending p = call(*app, host, "add_local_media", R"({"path":")" + file.string() + R"("})");
        ASSERT_EQ(p.answer.wait_for(kBound), std::future_status::ready) << "add_local_media " << i;
    }
    // The tools run, a bounded number at once; the rest wait as queued jobs.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (core::live_tool_process_count() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_GT(core::live_tool_process_count(), 0u);
    EXPECT_LT(core::live_tool_process_count(), 50u);
    expect_answers("50 imports wait for their tools", [] { return ingest::running_job_count() == 50; });
}

TEST_F(Busy, OutputQueuesThatStayFull) {
    // Queues nobody reads, full of other orders: a fire has no older fire to replace.
    auto saved_ndi = app->ndi.commands;
    auto saved_program = app->qzm_program.commands;
    app->ndi.commands = std::make_shared<output::NdiCommandChannel>();
    app->qzm_program.commands = std::make_shared<qzm_sender::QzmCommandChannel>();
    for (std::size_t i = 0; i < output::kNdiCommandCapacity; ++i) {
        ASSERT_FALSE(app->ndi.commands->try_send(output::NdiCommand{output::NdiCommand::Pause{}}));
        ASSERT_FALSE(app->qzm_program.commands->try_send(qzm_sender::QzmCommand{qzm_sender::QzmCommand::Pause{}}));
    }
    expect_answers("both output queues stay full", [&] { return app->ndi.commands->size() == output::kNdiCommandCapacity; });
    // The fire and the stop say why nothing happened.
    Pending fire = call(*app, host, "play_to_ndi", R"({"id":"clip","force":true})");
    ASSERT_EQ(fire.answer.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(fire.answer.get().first);
    EXPECT_EQ(fire.answer.get().second, "\"output busy: the NDI and link outputs did not take the order\"");
    app->ndi.commands = saved_ndi;
    app->qzm_program.commands = saved_program;
}

TEST_F(Busy, ALongOrphanScan) {
    fs::create_directories(work / "proxies");
    for (int i = 0; i < 100000; ++i) std::ofstream(work / "proxies" / ("f" + std::to_string(i) + "_proxy.mp4"));
    Pending scan = call(*app, host, "scan_orphans", "{}");
    expect_answers("an orphan scan of 100,000 files runs",
                   [&] { return scan.answer.wait_for(0s) != std::future_status::ready; });
    EXPECT_EQ(scan.answer.wait_for(120s), std::future_status::ready);
    fs::remove_all(work / "proxies");
}

TEST_F(Busy, ABurstOfFires) {
    std::vector<Pending> fires;
    for (int i = 0; i < 40; ++i) fires.push_back(call(*app, host, "play_to_ndi", R"({"id":"clip","force":true})"));
    expect_answers("40 fires are on their way", [] { return true; });
    for (auto& f : fires) {
        ASSERT_EQ(f.answer.wait_for(kBound), std::future_status::ready);
        EXPECT_TRUE(f.answer.get().first) << f.answer.get().second;
    }
}

}  // namespace
