// A real clip through the real pipeline (decode, scale, libx264 or libx265) and its sound through
// the audio feeder into the encoded player on the steady clock: every picture of the file leaves
// as one access unit, in order, one frame interval apart, starting on a key frame, with its sound.
#include <gtest/gtest.h>

#include <thread>

#include "playback/decode_threads.h"
#include "qzm_sender/audio_feeder.h"
#include "qzm_sender/clip_player.h"
#include "qzm_sender/encoded_player.h"
#include "../playback/media.h"
#include "sender_fixture.h"

namespace ruze::qzm_sender {
namespace {

using playback::testing::media;

class EncodedCollectingSink : public EncodedSink {
public:
    struct Unit {
        std::uint64_t ts;
        std::uint8_t flags;
        std::size_t bytes;
    };
    void mark_shm_active() override {}
    void shm_heartbeat() override {}
    void send_encoded_frame(std::uint64_t ts, const std::vector<std::uint8_t>& au, std::uint8_t flags) override {
        units.push_back({ts, flags, au.size()});
    }
    void write_shm_frame(std::uint64_t ts, const RawFrame& f) override { shm.emplace_back(ts, f.size()); }
    std::uint32_t shm_receiver_count() override { return 1; }
    void send_audio(std::uint64_t ts, const RawChunk& c) override {
        audio_ts.push_back(ts);
        EXPECT_EQ(c.size(), kChunkFloats);
    }
    void emit_level(const char* event, double level) override {
        if (std::string(event) == "qzm-video-audio-level") max_level = std::max(max_level, level);
    }
    float volume() override { return 1.0f; }

    std::vector<Unit> units;
    std::vector<std::pair<std::uint64_t, std::size_t>> shm;
    std::vector<std::uint64_t> audio_ts;
    double max_level = 0;
};

TEST(EncodedClipMediaTest, FileLeavesAsPacedAccessUnitsWithItsSound) {
    auto commands = std::make_shared<QzmCommandChannel>();
    ChannelIo task_io(commands);
    TaskEncodedIo io(task_io);
    EncodedCollectingSink sink;
    EncodedPlayInputs in;
    in.play.path = media().av;  // 2 s, 60 pictures at 30 fps, with a 440 Hz tone
    in.codec = 1;
    in.stream_epoch = RawClock::now();
    std::thread feeder;
    in.start = [&](FrameRate rate) {
        auto units = std::make_shared<playback::EncodedFrameChannel>(playback::kFrameChannelCapacity);
        auto audio = std::make_shared<playback::PcmBlockChannel>(playback::kAudioChannelCapacity);
        auto chunks = std::make_shared<RawChunkChannel>(8);
        playback::EncodedDecodeJob job;
        job.path = media().av;
        job.encoder = "libx264";
        job.frames = units;
        job.audio = audio;
        job.frame_rate = std::pair{rate.num, rate.den};
        job.width = 320;
        job.height = 240;
        job.bitrate_kbps = 2000;
        job.gop_size = 30;
        std::thread(playback::encoded_decode_thread, std::move(job)).detach();
        feeder = std::thread([audio, chunks] {
            run_qzm_audio_feeder([&] { return audio->receive(); }, [&](RawChunk c) { return !chunks->send(std::move(c)); });
            chunks->close();
            audio->close();
        });
        return EncodedChannels{units, chunks};
    };
    in.probe_rate = [] { return std::pair<std::int32_t, std::int32_t>{30, 1}; };

    RawResult r = play_encoded_clip(io, sink, std::move(in));
    feeder.join();
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    ASSERT_EQ(sink.units.size(), 60u);
    EXPECT_EQ(r.frames_sent, 60u);
    EXPECT_EQ(sink.units[0].flags, 1);  // a receiver can start decoding at once
    EXPECT_EQ(sink.units[30].flags, 1);  // the next group of pictures
    const std::uint64_t dur = frame_duration_ns({30, 1});
    for (std::size_t i = 0; i < sink.units.size(); ++i) {
        EXPECT_EQ(sink.units[i].ts, sink.units[0].ts + i * dur) << "unit " << i;
        EXPECT_GT(sink.units[i].bytes, 0u);
    }
    ASSERT_EQ(sink.shm.size(), 60u);
    for (std::size_t i = 0; i < sink.shm.size(); ++i) {
        EXPECT_EQ(sink.shm[i].first, sink.units[i].ts);
        EXPECT_EQ(sink.shm[i].second, 320u * 240u * 3u / 2u);
    }
    // Two seconds of sound: one chunk per frame interval, stamped on the same clock.
    ASSERT_GE(sink.audio_ts.size(), 59u);
    for (std::size_t i = 0; i < sink.audio_ts.size(); ++i) EXPECT_EQ(sink.audio_ts[i], sink.units[0].ts + i * kChunkNs);
    EXPECT_GT(sink.max_level, 0.05);  // the tone's peak
}

// The task's entry: the encoder choice, codec, size, bit rate and group length from the task,
// through the link, with a ring reader attached.
TEST(EncodedClipMediaTest, TaskPlayerSendsHevcUnitsAndRingPicturesOverTheLink) {
    auto link = std::make_shared<qzs_test::RecordingLink>(nullptr);
    link->shm = 1;
    auto commands = std::make_shared<QzmCommandChannel>();
    ChannelIo io(commands);
    qzs_test::Events events;
    ClipPlayerEnv env;
    env.io = &io;
    env.sender = link;
    env.width = 160;
    env.height = 120;
    env.task_start = SteadyClock::now();
    env.emit = [&](std::string_view n, std::string p) { events(n, std::move(p)); };
    env.volume = [](const std::string&) { return 1.0f; };
    env.encoder = EncoderChoice{"libx265", false, 2};
    env.bitrate_kbps = 1000;
    env.gop = 30;
    PlayCmd play;
    play.path = media().av;
    play.clip_id = "c1";
    play.end_secs = 1.0;  // units 0 to 29

    ClipOutcome out = run_encoded_clip_sender(env, play);
    ASSERT_TRUE(std::holds_alternative<ClipOutcome::Ended>(out.v));
    EXPECT_TRUE(std::get<ClipOutcome::Ended>(out.v).last_frame.empty());
    auto units = link->of("encoded");
    auto shm = link->of("shm_frame");
    ASSERT_EQ(units.size(), 30u);
    ASSERT_EQ(shm.size(), units.size());
    const std::uint64_t dur = frame_duration_ns({30, 1});
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].ts, units[0].ts + i * dur);
        EXPECT_EQ(shm[i].ts, units[i].ts);
        EXPECT_EQ(shm[i].bytes, 160u * 120u * 3u / 2u);
    }
    auto audio = link->of("audio");
    ASSERT_GE(audio.size(), 29u);
    EXPECT_EQ(audio[0].ts, units[0].ts);
    EXPECT_EQ(link->of("active").size(), 1u);
    EXPECT_FALSE(events.payloads("qzm-video-audio-level").empty());
    EXPECT_EQ(events.payloads("qzm-audio-level").back(), "0.0");
}

}  // namespace
}  // namespace ruze::qzm_sender
