/*
 * Exercises start-up and the event plumbing around it, from single rules such as codec choice and
 * client list parsing to a whole setup_app run against a prepared data folder. Each fixture test
 * gets its own LOCALAPPDATA directory, so state must be written there before setup_app is called.
 * The log file is shared by the suite, so log checks search for one line instead of comparing the
 * whole text. The remaining tests need no data folder and drive a headless host directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "model/serialize.h"
#include "model/state_store.h"
#include "platform/log.h"
#include "core/events.h"
#include "core/exit_flags.h"
#include "remote/remote_commands.h"
#include "shell/startup.h"
#include "test_support.h"

using namespace ruze;

namespace {

// A file that can't be opened yields an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Start-up log lines go to one log file for the whole test program.
class Startup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ruze-startup-log-XXXXXX";
        // mkstemp fills in the X's in place, so the template has to be a writable array. It also
        // creates the file, and the descriptor is closed because the log is opened by path.
        int fd = ::mkstemp(tmpl);
        ::close(fd);
        log_path = tmpl;
        ASSERT_EQ(platform::log::open_file(log_path), "");
    }
    // Static because the suite set-up runs before any fixture object exists.
    static inline std::string log_path;
    std::string log_text() { return read_file(log_path); }
    test::DataFolder data;

    void write_state(const model::State& s) {
        // An ofstream doesn't create missing directories, so the folder has to come first.
        std::filesystem::create_directories(data.path() + "/dorv-ruze");
        std::ofstream(data.state_file()) << model::serialize_state_pretty(s);
    }
};

TEST_F(Startup, CodecRules) {
    model::Settings live;
    live.qzm_video_codec = "raw";
    // With false, "raw" gives way to a listed "h264"; with true, as below, "raw" stays. Neither
    // counts as a fallback, hence nullopt.
    EXPECT_EQ(shell::apply_codec_rules(live, false, {"raw", "h264"}), std::nullopt);
    EXPECT_EQ(live.qzm_video_codec, "h264");

    live.qzm_video_codec = "raw";
    EXPECT_EQ(shell::apply_codec_rules(live, true, {"raw", "h264"}), std::nullopt);
    EXPECT_EQ(live.qzm_video_codec, "raw");

    live.qzm_video_codec = "h265";
    // "h265" is not in the list, so the refused name is returned and the setting itself becomes
    // "raw".
    EXPECT_EQ(shell::apply_codec_rules(live, true, {"raw"}), "h265");
    EXPECT_EQ(live.qzm_video_codec, "raw");
    EXPECT_NE(log_text().find("[WARN] QZM codec 'h265' has no working in-process encoder in this build; "
                              "falling back to raw\n"),
              std::string::npos);

    EXPECT_EQ(shell::qzm_codec_number("h264"), 1);
    EXPECT_EQ(shell::qzm_codec_number("h265"), 2);
    // Names match by exact case.
    EXPECT_EQ(shell::qzm_codec_number("H264"), 0);
}

TEST_F(Startup, ApprovedClientsFile) {
    const std::string path = data.path() + "/acl.json";
    // A string that is no address is dropped alone, and its neighbours are kept.
    std::ofstream(path) << R"(["192.168.1.20", "not an address", "::1"] )";
    core::ClientAccess access = shell::load_approved_clients(path);
    EXPECT_EQ(access.allowed, (std::set<std::string>{"192.168.1.20", "::1"}));
    EXPECT_TRUE(access.pending.empty());

    // Here the whole list is lost: an object, trailing text, a non-string element or an empty file
    // each leave nothing allowed, even with a valid address beside the fault.
    for (const char* text : {R"({"allowed":["127.0.0.1"]})", R"(["127.0.0.1"] x)", R"(["127.0.0.1", 5])", ""}) {
        std::ofstream(path) << text;
        EXPECT_TRUE(shell::load_approved_clients(path).allowed.empty()) << text;
    }
    EXPECT_TRUE(shell::load_approved_clients(data.path() + "/missing.json").allowed.empty());
}

TEST_F(Startup, SetupLaysStoredSettingsOverDefaultsAndNeverSaves) {
    model::State s;
    // The clip is put in no scene, which gives start-up something to repair.
    s.media.push_back(model::new_media_item("c", model::MediaKind::LocalVideo, "/c.mp4"));
    model::Settings stored;
    stored.api_port = 8123;
    stored.warn_jobs_at_exit = false;
    stored.qzm_video_codec = "vp9";  // never in the link codec list
    s.settings = stored;
    write_state(s);
    const std::string before = read_file(data.state_file());

    shell::HeadlessHost host(nullptr);
    auto app = shell::setup_app(host);
    // Declared after host and app so that it is destroyed first, while the host is still alive.
    test::EndsApp ends{app};
    EXPECT_EQ(app->live_settings->value.api_port, 8123);
    EXPECT_EQ(app->live_settings->value.qzm_video_codec, "raw");
    EXPECT_EQ(app->qzm_codec_fallback, "vp9");
    EXPECT_FALSE(core::exit_warning.load());
    // The repaired library: one scene holding the clip, active.
    ASSERT_EQ(app->library->state.scenes.size(), 1u);
    EXPECT_EQ(app->library->state.scenes[0].name, "Scene 1");
    EXPECT_EQ(app->library->state.scenes[0].media_ids, std::vector<std::string>{s.media[0].id});
    EXPECT_EQ(app->library->state.active_scene_id, app->library->state.scenes[0].id);
    // The repaired scene and the codec fallback exist in memory only; the file stays byte for byte
    // the same.
    EXPECT_EQ(read_file(data.state_file()), before);
    EXPECT_NE(log_text().find("[INFO] [NDI] output disabled (ndi_enabled=false)\n"), std::string::npos);

    test::Answer full = test::invoke(*app, host, "get_full_state", "{}");
    // The closing brace in the searched text also pins api_port as the last key of its object.
    EXPECT_NE(full.json.find("\"api_port\":8123}"), std::string::npos) << full.json;
    // This flag is process-wide, so it is set back for later tests.
    core::exit_warning = true;
}

TEST_F(Startup, ANewDataFolderGivesTheDefaults) {
    shell::HeadlessHost host(nullptr);
    auto app = shell::setup_app(host);
    test::EndsApp ends{app};
    EXPECT_EQ(app->live_settings->value.api_port, 7878);
    // Without stored settings the link starts with H.264 when an encoder for it opens here.
    const bool h264 = std::find(app->qzm_codecs.begin(), app->qzm_codecs.end(), "h264") != app->qzm_codecs.end();
    EXPECT_EQ(app->live_settings->value.qzm_video_codec, h264 ? "h264" : "raw");
    EXPECT_FALSE(app->qzm_codec_fallback.has_value());
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(app->qzm_codecs.empty());
    EXPECT_EQ(app->qzm_codecs.front(), "raw");
    EXPECT_EQ(app->main_window_handle, 0u);
    EXPECT_FALSE(std::filesystem::exists(data.state_file()));
}

}  // namespace

namespace {

TEST(ClipEndedListener, OnlyAJsonStringNamesAClip) {
    EXPECT_EQ(remote::parse_clip_ended_payload(R"( "abc" )"), "abc");
    // Escapes are decoded: the payload "a\"b" gives the four-character input a"b without its outer
    // quotes.
    EXPECT_EQ(remote::parse_clip_ended_payload("\"a\\\"b\""), "a\"b");
    for (const char* bad : {"abc", "5", "null", R"(["abc"])", R"("abc" x)", ""})
        EXPECT_EQ(remote::parse_clip_ended_payload(bad), std::nullopt) << bad;
}

TEST(BackendListeners, EmitEventReachesThePageAndTheHostsListeners) {
    shell::HeadlessHost host(nullptr), other(nullptr);
    std::vector<std::string> heard;
    core::listen_backend(host, "qzm-clip-ended", [&](std::string_view p) { heard.emplace_back(p); });
    core::emit_event(host, "qzm-clip-ended", "\"c1\"");
    core::emit_event(host, "media-updated", "\"c1\"");
    // Same event name on another host, so the listener must stay silent.
    core::emit_event(other, "qzm-clip-ended", "\"c2\"");
    EXPECT_EQ(heard, std::vector<std::string>{"\"c1\""});
    // The host records both of its events, listened to or not; "c2" went to the other one.
    EXPECT_EQ(host.events().size(), 2u);
    core::forget_backend_listeners(host);
    core::emit_event(host, "qzm-clip-ended", "\"c3\"");
    EXPECT_EQ(heard.size(), 1u);
}

}  // namespace

namespace {

TEST(HeadlessHost, PrintsOneJsonLinePerEventWithTheNoticeKeysInOrder) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        // The inner scope ends the host before its stream is read and closed.
        shell::HeadlessHost host(out);
        // The newline in the message must come out escaped, or the event would span two lines.
        core::emit_notify(host, "Proxy", "error", "ffmpeg failed:\nexit 1");
        core::emit_media_updated(host, "");
    }
    // C requires repositioning between writing and reading the same stream.
    std::rewind(out);
    char buf[512] = {};
    std::string text(buf, std::fread(buf, 1, sizeof buf - 1, out));
    std::fclose(out);
    EXPECT_EQ(text,
              "{\"event\":\"dorv-notify\",\"payload\":{\"source\":\"Proxy\",\"severity\":\"error\",\"message\":"
              "\"ffmpeg failed:\\nexit 1\"}}\n"
              "{\"event\":\"media-updated\",\"payload\":\"\"}\n");
}

}  // namespace
