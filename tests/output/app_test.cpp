// The whole application without a window: start-up opens the NDI source named after the
// announce name, fires through the dispatcher reach the stand-in runtime, and a source that
// cannot start is told to the operator by the preflight check while the rest runs on.
#include "../shell/gui_tests/app_process.h"
#include "../shell/test_support.h"
#include "model/state_store.h"
#include "output/ndi_command.h"
#include "ndi_test_support.h"
#include "shell/startup.h"

namespace ruze::output {
namespace {

using namespace testing;

using ruze::test::free_port;

class AppTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        media = unique_temp_dir("output-app");
        log_path = use_test_runtime(media);
        clip = (media / "red.mkv").string();
        // Two seconds at 25 frames a second, 50 pictures of plain red. FFV1 is lossless, so the
        // red stays strong enough for the colour check.
        make_media({"-f", "lavfi", "-i", "color=c=red:s=64x36:r=25:d=2", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:d=2", "-c:v", "ffv1", "-c:a", "pcm_f32le", clip});
    }
    static void TearDownTestSuite() { fs::remove_all(media); }

protected:
    void SetUp() override {
        ::unsetenv("NDI_TEST_RUNTIME_FAIL");
        // The tests share one log file, so calls from the test before would otherwise be counted.
        log.clear();
        model::State st;
        model::Settings s = model::default_settings();
        s.announce_name = "Ruze App";
        s.output_width = 64;
        s.output_height = 36;
        s.ndi_enabled = true;
        // A fixed port could already be taken by another process on the machine.
        s.api_port = free_port();
        st.settings = s;
        model::MediaItem m;
        m.id = "red";
        m.name = "Red";
        m.local_path = clip;
        m.duration_secs = 2.0;
        m.fps_num = 25;
        m.fps_den = 1;
        st.media.push_back(m);
        // Has to be on disk before setup_app, which each test calls later and which takes the
        // announce name and the clip from it.
        ASSERT_TRUE(model::save_state(st).ok());
    }
    // The first test has already ended the application itself, so there this is a second call.
    void TearDown() override { test::end_app(app); }
    std::vector<nlohmann::json> ndi_notices() {
        auto a = test::invoke(*app, host, "preflight_check", "{}");
        // A fatal assertion cannot be used in a function that returns a value, so a failed call is
        // recorded and the parse still runs.
        EXPECT_TRUE(a.ok) << a.json;
        std::vector<nlohmann::json> out;
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        for (auto& n : nlohmann::json::parse(a.json))
            if (n["message"].get<std::string>().rfind("NDI output could not start", 0) == 0) out.push_back(n);
        return out;
    }

    static inline fs::path media, log_path;
    static inline std::string clip;
    // Members are built after SetUpTestSuite has run, so log_path is already filled in here.
    CallLog log{log_path};
    test::DataFolder data;
    shell::HeadlessHost host{nullptr};
    // Empty until the test calls setup_app, which leaves room to change the environment first.
    std::shared_ptr<core::AppState> app;
};

TEST_F(AppTest, FiresPausesAndStopsReachTheSourceNamedAfterTheAnnounceName) {
    app = shell::setup_app(host);
    // Pictures go out before anything is played: the source runs from start-up.
    ASSERT_TRUE(log.wait_for([](auto& c) { return count_call(c, "video") >= 3; }));
    EXPECT_EQ(log.of("send_create").at(0)["name"], "Ruze App");
    EXPECT_TRUE(output::ndi_available(app->ndi));
    EXPECT_NE(test::invoke(*app, host, "get_output_status", "{}").json.find("\"ndi_available\":true"), std::string::npos);

    EXPECT_EQ(test::invoke(*app, host, "play_to_ndi", R"({"id":"red"})").json, "null");
    // Counts pictures that carry the clip's own rate of 25 and are red in the middle; index 2 is
    // the red channel.
    auto red = [](const std::vector<json>& c) {
        std::size_t n = 0;
        for (auto& v : c) n += v["call"] == "video" && v["n"] == 25 && v["center"][2].get<int>() > 200;
        return n;
    };
    ASSERT_TRUE(log.wait_for([&](auto& c) { return red(c) >= 10; }));
    EXPECT_EQ(test::invoke(*app, host, "pause_ndi", "{}").json, "null");
    // Searches from the end for the newest picture and gives a null value if there is none yet,
    // which the waits below check before reading fields.
    auto last_picture = [](const std::vector<json>& c) {
        for (auto it = c.rbegin(); it != c.rend(); ++it)
            if ((*it)["call"] == "video") return *it;
        return json();
    };
    // Pausing takes the rate from the clip's 25 back to 30 while the picture stays; stopping is
    // what turns it black.
    ASSERT_TRUE(log.wait_for([&](auto& c) {
        auto v = last_picture(c);
        return !v.is_null() && v["n"] == 30 && v["black"] == false;  // the held picture
    }));
    EXPECT_EQ(test::invoke(*app, host, "stop_video", "{}").json, "null");
    ASSERT_TRUE(log.wait_for([&](auto& c) {
        auto v = last_picture(c);
        return !v.is_null() && v["black"] == true;
    }));
    EXPECT_TRUE(ndi_notices().empty());

    // Ended here and not left to TearDown, because the destroy call and the end of the child
    // processes can be checked only afterwards.
    test::end_app(app);  // the application goes: its source with it, and no reader is left behind
    auto calls = log.all();
    EXPECT_EQ(calls.back()["call"], "destroy");
    EXPECT_TRUE(child_pids().empty());
}

TEST_F(AppTest, ASourceThatCannotStartIsOneNoticeAndTheRestRunsOn) {
    ::setenv("NDI_TEST_RUNTIME_FAIL", "create", 1);
    app = shell::setup_app(host);
    EXPECT_FALSE(output::ndi_available(app->ndi));
    EXPECT_NE(test::invoke(*app, host, "get_output_status", "{}").json.find("\"ndi_available\":false"), std::string::npos);
    auto notices = ndi_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["severity"], "error");
    EXPECT_NE(notices[0]["message"].get<std::string>().find("Failed to create NDI send instance"), std::string::npos);
    // The reply is the same as with a working source; the failure shows in the status and the
    // notice instead.
    EXPECT_EQ(test::invoke(*app, host, "play_to_ndi", R"({"id":"red"})").json, "null");
    EXPECT_EQ(test::invoke(*app, host, "get_full_state", "{}").ok, true);
    // The log was cleared in SetUp, so zero covers the whole run, the play command included.
    EXPECT_EQ(count_call(log.all(), "video"), 0u);
}

}  // namespace
}  // namespace ruze::output
