// A real clip through the real pipeline (decode, scale, libx264) and its sound through the audio
// feeder into the encoded player on the steady clock: every picture of the file leaves as one
// access unit, in order, one frame interval apart, starting on a key frame, with its sound.
#include <gtest/gtest.h>

#include <thread>

#include "playback/decode_threads.h"
#include "qzm_sender/audio_feeder.h"
#include "qzm_sender/encoded_player.h"
#include "../playback/media.h"

namespace ruze::qzm_sender {
namespace {

using playback::testing::media;

class CollectingSink : public EncodedSink {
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
    ChannelEncodedIo io(commands);
    CollectingSink sink;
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

}  // namespace
}  // namespace ruze::qzm_sender
