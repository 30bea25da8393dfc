// The stream information record, and the mix commands through the dispatcher's bodies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/on_air.h"
#include "live/mix_commands.h"
#include "live/status_commands.h"
#include "model/state_store.h"
#include "qzm_sender/qzm_command.h"
#include "qzm_sender/sender_io.h"

namespace {

using namespace ruze::qzm_sender;

TEST(StreamInfo, KeysInOrderAndParityOverhead) {
    const std::pair<int, int> overhead[] = {{0, 0}, {1, 0}, {2, 50}, {3, 33}, {4, 25}, {8, 12}};
    for (auto [n, pct] : overhead) EXPECT_EQ(ruze::live::fec_overhead_pct(std::uint8_t(n)), pct) << n;
    ruze::live::StreamInfo s;
    s.video_codec = "raw";
    s.bitrate_kbps = 6000;
    s.gop_size = 60;
    s.fec_n = 4;
    s.ffmpeg_path = "/usr/bin/ffmpeg";
    EXPECT_EQ(ruze::live::stream_info_json(s),
              R"({"video_codec":"raw","detected_encoder":null,"bitrate_kbps":6000,"gop_size":60,"fec_n":4,)"
              R"("fec_overhead_pct":25,"ndi_lib_path":null,"ffmpeg_path":"/usr/bin/ffmpeg","ffprobe_path":null,)"
              R"("yt_dlp_path":null})");
}

struct NullHost : ruze::core::Host {
    void emit(std::string_view, std::string) override {}
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
};

TEST(MixCommands, MixAndStopQueueTheirOrdersOnTheAudioSenderOnly) {
    ruze::core::AppState app;
    app.qzm_audio.commands = std::make_shared<QzmCommandChannel>();
    app.qzm_audio.loop_flags = std::make_shared<ruze::core::LoopFlags>();
    app.qzm_audio.loop_flags->value["m"] = true;
    app.qzm_program.commands = std::make_shared<QzmCommandChannel>();
    app.titler_clip = std::make_shared<ruze::core::Locked<std::optional<std::string>>>();
    app.titler_clip->value = "other";
    app.play_generation = std::make_shared<std::atomic<std::uint64_t>>(7);
    NullHost host;
    EXPECT_TRUE(ruze::live::mix_audio(app, host, "/a.wav", "m", 12.5, std::nullopt).ok);
    EXPECT_TRUE(ruze::live::stop_mix_clip(app, host, "not-mixed").ok);
    EXPECT_TRUE(ruze::live::stop_audio(app, host).ok);
    EXPECT_EQ(app.qzm_program.commands->size(), 0u);
    auto mix = app.qzm_audio.commands->try_receive();
    ASSERT_TRUE(mix);
    auto* m = std::get_if<MixClipCmd>(&mix->message);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, "/a.wav");
    EXPECT_EQ(m->start_secs, 12.5);
    EXPECT_EQ(m->loop_start_secs, 12.5);
    EXPECT_FALSE(m->end_secs);
    EXPECT_FALSE(m->loop_enabled);
    EXPECT_FALSE(app.qzm_audio.loop_flags->value.count("m"));  // a fresh mix forgets the live loop change
    auto stop_one = app.qzm_audio.commands->try_receive();
    ASSERT_TRUE(stop_one && std::holds_alternative<StopMixClipCmd>(stop_one->message));
    auto stop_all = app.qzm_audio.commands->try_receive();
    ASSERT_TRUE(stop_all && std::holds_alternative<StopCmd>(stop_all->message));
    // Another clip than the titler's leaves the titler alone.
    EXPECT_EQ(app.titler_clip->value, std::optional<std::string>("other"));
    EXPECT_EQ(app.play_generation->load(), 7u);
    // The titler's own clip clears it and moves the generation on.
    EXPECT_TRUE(ruze::live::stop_mix_clip(app, host, "other").ok);
    EXPECT_FALSE(app.titler_clip->value);
    EXPECT_EQ(app.play_generation->load(), 8u);
    // A sender task that has ended drops the order without a word.
    app.qzm_audio.commands->close();
    EXPECT_TRUE(ruze::live::stop_audio(app, host).ok);
}

TEST(MixCommands, ClipVolumeIsClampedLiveAtOnceAndSavedWithTheClip) {
    auto dir = std::filesystem::temp_directory_path() / ("qzs-volume-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("LOCALAPPDATA", dir.c_str(), 1);
    ruze::core::AppState app;
    app.library = std::make_shared<ruze::core::Library>();
    ruze::model::MediaItem item;
    item.id = "clip";
    app.library->state.media.push_back(item);
    app.clip_volumes = std::make_shared<ruze::core::ClipVolumes>();
    NullHost host;
    const std::pair<double, double> cases[] = {{-0.5, 0.0}, {1.7, 1.0}, {0.25, 0.25}};
    for (auto [given, kept] : cases) {
        EXPECT_TRUE(ruze::live::set_clip_volume(app, host, "clip", given).ok) << given;
        EXPECT_EQ(app.clip_volumes->value["clip"], kept);
        EXPECT_EQ(app.library->state.media[0].volume_scale, kept);
    }
    std::ifstream saved(ruze::model::state_file_path());
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("0.25"), std::string::npos);
    // An unknown id is refused, yet its live volume is already set.
    auto r = ruze::live::set_clip_volume(app, host, "gone", 0.5);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "media not found");
    EXPECT_EQ(app.clip_volumes->value["gone"], 0.5);
    std::filesystem::remove_all(dir);
}

TEST(OnAir, PositionsRunFromTheOrderPausesHoldAndEndsRemove) {
    using ruze::core::OnAir;
    OnAir air;
    const auto t0 = OnAir::Clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](double secs) { return t0 + std::chrono::duration_cast<OnAir::Clock::duration>(std::chrono::duration<double>(secs)); };
    air.play_video("v", 5.0, t0);
    air.mix("a1", 0.0, t0);
    air.mix("a2", 2.0, at(1));
    auto s = air.status(at(3));
    ASSERT_TRUE(s.video);
    EXPECT_EQ(s.video->position_secs, 8.0);
    EXPECT_FALSE(s.video->paused);
    ASSERT_EQ(s.mix.size(), 2u);
    EXPECT_EQ(s.mix[1].id, "a2");
    EXPECT_EQ(s.mix[1].position_secs, 4.0);
    // Paused at 10 s, it stays there; a second pause does not move it.
    air.pause_video(at(5));
    air.pause_video(at(9));
    s = air.status(at(60));
    EXPECT_TRUE(s.video->paused);
    EXPECT_EQ(s.video->position_secs, 10.0);
    // The resume is a play from the paused position; a refire of a mixed clip moves it to the end.
    air.play_video("v", 10.0, at(60));
    air.mix("a1", 1.0, at(60));
    s = air.status(at(61));
    EXPECT_EQ(s.video->position_secs, 11.0);
    EXPECT_EQ(s.mix.back().id, "a1");
    air.ended("a2");
    air.ended("v");
    s = air.status(at(61));
    EXPECT_FALSE(s.video);
    ASSERT_EQ(s.mix.size(), 1u);
    air.stop_mix();
    EXPECT_TRUE(air.status().mix.empty());
    EXPECT_EQ(air.page_loaded(), 1u);
    EXPECT_EQ(air.page_loaded(), 2u);
}

TEST(OnAir, TheStatusCommandFollowsTheMixCommandsRoutesAndEnds) {
    ruze::core::AppState app;
    app.qzm_audio.commands = std::make_shared<QzmCommandChannel>();
    app.on_air = std::make_shared<ruze::core::OnAir>();
    NullHost host;
    ruze::live::start_on_air_listener(host, app.on_air);
    auto status = [&](bool load) {
        auto r = ruze::live::get_on_air(app, host, load);
        EXPECT_TRUE(r.ok);
        return nlohmann::json::parse(r.text);
    };
    auto s = status(true);
    EXPECT_EQ(s["page_load"], 1);
    EXPECT_TRUE(s["video"].is_null());
    EXPECT_TRUE(s["audio"].is_array() && s["audio"].empty());

    EXPECT_TRUE(ruze::live::mix_audio(app, host, "/a.wav", "m", 12.5, std::nullopt).ok);
    ruze::core::emit_event(host, ruze::core::event::api_play, R"({"audioOnly":false,"id":"v","startSecs":3.0})");
    s = status(false);
    EXPECT_EQ(s["page_load"], 0);
    EXPECT_EQ(s["video"]["id"], "v");
    EXPECT_GE(s["video"]["position_secs"].get<double>(), 3.0);
    EXPECT_EQ(s["video"]["paused"], false);
    ASSERT_EQ(s["audio"].size(), 1u);
    EXPECT_EQ(s["audio"][0]["id"], "m");
    EXPECT_GE(s["audio"][0]["position_secs"].get<double>(), 12.5);

    // The video's end leaves the mix; a payload that is not one clip id changes nothing.
    ruze::core::emit_event(host, ruze::core::event::qzm_clip_ended, R"({"id":"m"})");
    ruze::core::emit_event(host, ruze::core::event::qzm_clip_ended, R"("v")");
    s = status(false);
    EXPECT_TRUE(s["video"].is_null());
    EXPECT_EQ(s["audio"].size(), 1u);
    EXPECT_TRUE(ruze::live::stop_mix_clip(app, host, "m").ok);
    EXPECT_TRUE(status(false)["audio"].empty());

    // The routes' stop ends everything.
    ruze::core::emit_event(host, ruze::core::event::api_play, R"({"audioOnly":true,"id":"a","startSecs":0})");
    ruze::core::emit_event(host, ruze::core::event::api_play, R"({"audioOnly":false,"id":"v2"})");
    ruze::core::emit_event(host, ruze::core::event::api_stop, "null");
    s = status(true);
    EXPECT_EQ(s["page_load"], 2);
    EXPECT_TRUE(s["video"].is_null());
    EXPECT_TRUE(s["audio"].empty());
    ruze::core::forget_backend_listeners(host);
}

}  // namespace
