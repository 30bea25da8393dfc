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
#include "live/output_commands.h"
#include "live/route_orders.h"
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

TEST(OnAir, PositionsRunFromTheOrderPausesHoldLoopsWrapAndEndsRemove) {
    using ruze::core::OnAir;
    OnAir air;
    const auto t0 = OnAir::Clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](double secs) { return t0 + std::chrono::duration_cast<OnAir::Clock::duration>(std::chrono::duration<double>(secs)); };
    // A 60 s video from 5 s; a looping mix clip with its in point at 1 s and its out marker at 4 s.
    air.play_video({"v", 5.0, 0.0, std::nullopt, 60.0, false}, t0);
    air.mix({"a1", 1.0, 1.0, 4.0, 30.0, true}, t0);
    air.mix({"a2", 2.0, 2.0, std::nullopt, std::nullopt, false}, at(1));
    auto s = air.status(at(3));
    ASSERT_TRUE(s.video);
    EXPECT_EQ(s.video->position_secs, 8.0);
    EXPECT_FALSE(s.video->paused);
    ASSERT_EQ(s.mix.size(), 2u);
    EXPECT_EQ(s.mix[1].id, "a2");
    EXPECT_EQ(s.mix[1].position_secs, 4.0);
    // The loop runs 1..4 s: 3 s after its start it is back at 1, 7.5 s after at 2.5.
    EXPECT_EQ(s.mix[0].position_secs, 1.0);
    EXPECT_DOUBLE_EQ(air.status(at(7.5)).mix[0].position_secs, 2.5);
    // Its loop switched off at 7.5 s: it runs on to its out marker and stays there.
    air.set_loop("a1", false, at(7.5));
    EXPECT_DOUBLE_EQ(air.status(at(8.5)).mix[0].position_secs, 3.5);
    EXPECT_EQ(air.status(at(20)).mix[0].position_secs, 4.0);
    // Without a loop or an out marker a clip stops at its duration.
    EXPECT_EQ(air.status(at(500)).video->position_secs, 60.0);
    // A live end moves the video's end; a pause at 10 s holds, a second pause does not move it.
    air.set_video_end("v", 12.0, at(4));
    EXPECT_EQ(air.status(at(30)).video->position_secs, 12.0);
    air.set_video_end("v", std::nullopt, at(4));
    air.pause_video(at(5));
    air.pause_video(at(9));
    s = air.status(at(60));
    EXPECT_TRUE(s.video->paused);
    EXPECT_EQ(s.video->position_secs, 10.0);
    // The resume is a play from the paused position; a refire of a mixed clip moves it to the end.
    air.play_video({"v", 10.0, 0.0, std::nullopt, 60.0, false}, at(60));
    air.mix({"a1", 1.0, 1.0, 4.0, 30.0, true}, at(60));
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
}

TEST(OnAir, APageIsLoadedAgainWhenAWebProcessDiedSinceThePageBefore) {
    ruze::core::OnAir air;
    EXPECT_FALSE(air.page_loaded());
    // Died before the first page had even asked: the page that asks next is the one loaded again.
    ruze::core::OnAir early;
    early.page_process_died();
    EXPECT_TRUE(early.page_loaded());
    EXPECT_FALSE(early.page_loaded());
    // Two deaths before the page came back: one page, loaded again once.
    air.page_process_died();
    air.page_process_died();
    EXPECT_TRUE(air.page_loaded());
    EXPECT_FALSE(air.page_loaded());
}

ruze::model::MediaItem clip(const std::string& id, ruze::model::MediaKind kind) {
    ruze::model::MediaItem m;
    m.id = id;
    m.kind = kind;
    m.local_path = "/media/" + id;
    m.duration_secs = 40.0;
    m.in_marker_secs = 2.0;
    return m;
}

// Fills the queue with orders that a fire cannot replace, so that the next order is refused.
void fill(QzmCommandChannel& ch) {
    while (!ch.try_send(QzmCommand{QzmCommand::Stop{}})) {}
}

TEST(OnAir, TheStatusFollowsTheOrdersTheOutputsTookAndTheirEnds) {
    ruze::core::AppState app;
    app.library = std::make_shared<ruze::core::Library>();
    app.library->state.media = {clip("v", ruze::model::MediaKind::LocalVideo), clip("m", ruze::model::MediaKind::LocalAudio)};
    app.qzm_audio.commands = std::make_shared<QzmCommandChannel>();
    app.qzm_program.commands = std::make_shared<QzmCommandChannel>();
    app.on_air = std::make_shared<ruze::core::OnAir>();
    NullHost host;
    ruze::live::start_on_air_listener(host, app.on_air);
    const ruze::live::Outputs routes{app.ndi, app.qzm_program, app.qzm_audio, app.on_air.get()};
    auto status = [&](bool load) {
        auto r = ruze::live::get_on_air(app, host, load);
        EXPECT_TRUE(r.ok);
        return nlohmann::json::parse(r.text);
    };
    auto drain = [&] {
        while (app.qzm_program.commands->try_receive()) {}
        while (app.qzm_audio.commands->try_receive()) {}
    };
    auto s = status(true);
    EXPECT_EQ(s["reloaded"], false);
    EXPECT_TRUE(s["video"].is_null());
    EXPECT_TRUE(s["audio"].is_array() && s["audio"].empty());

    // The page's fire and mix, and a remote play: each from its start.
    EXPECT_TRUE(ruze::live::play_to_ndi(app, host, "v", std::nullopt, true).ok);
    EXPECT_TRUE(ruze::live::mix_audio(app, host, "/a.wav", "mixed", 12.5, std::nullopt).ok);
    EXPECT_TRUE(ruze::live::play_to_ndi(app, host, "m", 5.0, true).ok);
    s = status(false);
    EXPECT_EQ(s["video"]["id"], "v");
    EXPECT_GE(s["video"]["position_secs"].get<double>(), 2.0);
    EXPECT_EQ(s["video"]["paused"], false);
    ASSERT_EQ(s["audio"].size(), 2u);
    EXPECT_EQ(s["audio"][0]["id"], "mixed");
    EXPECT_GE(s["audio"][0]["position_secs"].get<double>(), 12.5);
    EXPECT_EQ(s["audio"][1]["id"], "m");
    drain();

    // Orders that no output took change nothing: a fire, the page's pause and stop, the routes'.
    fill(*app.qzm_program.commands);
    fill(*app.qzm_audio.commands);
    EXPECT_FALSE(ruze::live::play_to_ndi(app, host, "m", 0.0, true).ok);
    EXPECT_FALSE(ruze::live::pause_ndi(app, host).ok);
    EXPECT_FALSE(ruze::live::stop_video(app, host).ok);
    EXPECT_FALSE(ruze::live::queue_pause(routes).ok);
    EXPECT_FALSE(ruze::live::queue_stop(routes).ok);
    EXPECT_FALSE(ruze::live::stop_audio(app, host).ok);
    EXPECT_FALSE(ruze::live::queue_play(routes, {"/b", "b", 0.0, 0.0, std::nullopt, std::nullopt, false, false, 9.0}).ok);
    EXPECT_EQ(status(false)["video"]["id"], "v");
    EXPECT_EQ(status(false)["video"]["paused"], false);
    EXPECT_EQ(status(false)["audio"].size(), 2u);
    drain();

    // The routes' pause holds the video and ends the mix (the audio sender drops it on a pause).
    EXPECT_TRUE(ruze::live::queue_pause(routes).ok);
    s = status(false);
    EXPECT_EQ(s["video"]["paused"], true);
    EXPECT_TRUE(s["audio"].empty());
    // The video's end leaves the record; a payload that is not one clip id changes nothing.
    ruze::core::emit_event(host, ruze::core::event::qzm_clip_ended, R"({"id":"v"})");
    EXPECT_EQ(status(false)["video"]["id"], "v");
    ruze::core::emit_event(host, ruze::core::event::qzm_clip_ended, R"("v")");
    EXPECT_TRUE(status(false)["video"].is_null());

    // A remote play, then the routes' stop ends everything.
    EXPECT_TRUE(ruze::live::queue_play(routes, {"/b", "b", 1.0, 1.0, std::nullopt, std::nullopt, false, false, 9.0}).ok);
    EXPECT_TRUE(ruze::live::mix_audio(app, host, "/a.wav", "mixed", 0.0, std::nullopt).ok);
    EXPECT_EQ(status(false)["video"]["id"], "b");
    EXPECT_TRUE(ruze::live::queue_stop(routes).ok);
    s = status(false);
    EXPECT_TRUE(s["video"].is_null());
    EXPECT_TRUE(s["audio"].empty());
    ruze::core::forget_backend_listeners(host);
}

}  // namespace
