// The stream information record, and the mix commands through the dispatcher's bodies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "live/mix_commands.h"
#include "live/status_commands.h"
#include "model/state_store.h"
#include "qzm_sender/qzm_command.h"
#include "qzm_sender/sender_io.h"

namespace {

using namespace ruze::qzm_sender;

TEST(StreamInfo, KeysInOrderAndParityOverhead) {
    const std::pair<int, int> overhead[] = {{0, 0}, {1, 0}, {2, 50}, {3, 33}, {4, 25}, {8, 12}};
    for (auto [n, pct] : overhead) EXPECT_EQ(fec_overhead_pct(std::uint8_t(n)), pct) << n;
    StreamInfo s;
    s.video_codec = "raw";
    s.bitrate_kbps = 6000;
    s.gop_size = 60;
    s.fec_n = 4;
    s.ffmpeg_path = "/usr/bin/ffmpeg";
    EXPECT_EQ(stream_info_json(s),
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
    EXPECT_TRUE(ruze::playback::mix_audio(app, host, "/a.wav", "m", 12.5, std::nullopt).ok);
    EXPECT_TRUE(ruze::playback::stop_mix_clip(app, host, "not-mixed").ok);
    EXPECT_TRUE(ruze::playback::stop_audio(app, host).ok);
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
    EXPECT_TRUE(ruze::playback::stop_mix_clip(app, host, "other").ok);
    EXPECT_FALSE(app.titler_clip->value);
    EXPECT_EQ(app.play_generation->load(), 8u);
    // A sender task that has ended drops the order without a word.
    app.qzm_audio.commands->close();
    EXPECT_TRUE(ruze::playback::stop_audio(app, host).ok);
}

TEST(MixCommands, ClipVolumeIsClampedLiveAtOnceAndSavedWithTheClip) {
    auto dir = std::filesystem::temp_directory_path() / ("qzs-volume-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("LOCALAPPDATA", dir.c_str(), 1);
    ruze::core::AppState app;
    app.library = std::make_shared<ruze::core::Library>();
    ruze::MediaItem item;
    item.id = "clip";
    app.library->state.media.push_back(item);
    app.clip_volumes = std::make_shared<ruze::core::ClipVolumes>();
    NullHost host;
    const std::pair<double, double> cases[] = {{-0.5, 0.0}, {1.7, 1.0}, {0.25, 0.25}};
    for (auto [given, kept] : cases) {
        EXPECT_TRUE(ruze::playback::set_clip_volume(app, host, "clip", given).ok) << given;
        EXPECT_EQ(app.clip_volumes->value["clip"], kept);
        EXPECT_EQ(app.library->state.media[0].volume_scale, kept);
    }
    std::ifstream saved(ruze::state_file_path());
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("0.25"), std::string::npos);
    // An unknown id is refused, yet its live volume is already set.
    auto r = ruze::playback::set_clip_volume(app, host, "gone", 0.5);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "media not found");
    EXPECT_EQ(app.clip_volumes->value["gone"], 0.5);
    std::filesystem::remove_all(dir);
}

}  // namespace
