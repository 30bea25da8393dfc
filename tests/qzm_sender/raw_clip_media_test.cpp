// A real clip through the real decode thread and the raw player on the steady clock: every
// frame that leaves the player is ffmpeg's own NV12 of the same file, in order, with timestamps
// one frame duration apart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <mutex>
#include <thread>

#include "playback/decode_threads.h"
#include "qzm_sender/raw_player.h"
#include "../playback/media.h"

namespace ruze::qzm_sender {
namespace {

namespace fs = std::filesystem;
using playback::testing::read_bytes;
using playback::testing::run_ffmpeg;

class CollectingSink : public RawSink {
public:
    using Kept = std::vector<std::pair<std::uint64_t, RawFrame>>;
    explicit CollectingSink(Kept& kept) : frames(kept), sender_([this](std::uint64_t ts, const RawFrame& f) { keep(ts, f); }) {}
    void mark_shm_active() override {}
    void shm_heartbeat() override {}
    void send_video_frame(std::uint64_t ts, const RawFrame& f) override { keep(ts, f); }
    void send_video_frame_udp(std::uint64_t, const RawFrame&) override {}
    void queue_video_frame(std::uint64_t ts, RawFrame f) override { sender_.queue(ts, std::move(f)); }
    void send_audio(std::uint64_t, const RawChunk&) override {}
    void emit_level(const char*, double) override {}
    float volume() override { return 1.0f; }

    void keep(std::uint64_t ts, const RawFrame& f) {
        std::lock_guard lock(mutex);
        frames.emplace_back(ts, f);
    }
    std::mutex mutex;
    Kept& frames;
    VideoSendThread sender_;  // last: joined before the frames go
};

TEST(RawClipMediaTest, FiredClipLeavesAsFfmpegsNv12) {
    const fs::path dir = fs::temp_directory_path() / ("ruze-rawclip-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=0.5", "-pix_fmt", "yuv420p", "-c:v",
                "libx264", "-bf", "0", "-preset", "ultrafast", clip});
    const std::string ref_path = (dir / "ref.nv12").string();
    run_ffmpeg({"-i", clip, "-f", "rawvideo", "-pix_fmt", "nv12", ref_path});
    const std::string ref = read_bytes(ref_path);
    const std::size_t frame_size = 1920 * 1080 * 3 / 2;
    ASSERT_EQ(ref.size(), 15 * frame_size);

    auto frames = std::make_shared<playback::Nv12FrameChannel>(playback::kFrameChannelCapacity);
    auto audio = std::make_shared<playback::PcmBlockChannel>(playback::kAudioChannelCapacity);
    playback::Nv12DecodeJob job;
    job.path = clip;
    job.frames = frames;
    job.audio = audio;
    job.width = 1920;
    job.height = 1080;
    std::thread(playback::nv12_decode_thread, std::move(job)).detach();

    auto commands = std::make_shared<QzmCommandChannel>();
    ChannelRawIo io(commands);
    RawFrame black(frame_size, 16);
    RawPlayInputs in;
    in.play.path = clip;
    in.rate = choose_frame_rate(std::nullopt, [] { return std::pair<std::int32_t, std::int32_t>{30, 1}; });
    in.task_start = RawClock::now();
    in.black_frame = &black;
    in.frames = frames;  // the decode thread's NV12 frames are the player's frames
    in.chunks = std::make_shared<RawChunkChannel>(1);
    in.chunks->close();  // a clip without sound

    CollectingSink::Kept got;
    RawResult r;
    {
        CollectingSink sink(got);
        r = play_raw_clip(io, sink, std::move(in));
    }  // the send thread has sent what it held
    EXPECT_TRUE(audio->closed());
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    EXPECT_EQ(r.frames_sent, 15u);
    ASSERT_EQ(got.size(), 15u);
    const std::uint64_t dur = frame_duration_ns({30, 1});
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, got[0].first + i * dur);
        ASSERT_EQ(got[i].second.size(), frame_size);
        EXPECT_TRUE(std::equal(got[i].second.begin(), got[i].second.end(),
                               reinterpret_cast<const std::uint8_t*>(ref.data()) + i * frame_size))
            << "frame " << i;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ruze::qzm_sender
