// A real clip through the real decode thread and the raw player on the steady clock: every
// frame that leaves the player is ffmpeg's own NV12 of the same file, in order, with timestamps
// one frame duration apart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "playback/decode_threads.h"
#include "qzm_sender/clip_player.h"
#include "qzm_sender/raw_player.h"
#include "../playback/media.h"
#include "dropped_frames.h"
#include "sender_fixture.h"

namespace ruze::qzm_sender {
namespace {

namespace fs = std::filesystem;
using playback::testing::read_bytes;
using playback::testing::run_ffmpeg;

// Each test has ffmpeg encode a short synthetic clip, plays it to the end and compares the
// pictures sent with known content. The first wires the decode thread to play_raw_clip by hand and
// collects through this sink, whose send thread waits for room, so it can demand every frame. The
// other two call run_raw_clip with a CollectingLink, where a busy machine may lose frames, so they
// place each picture by its timestamp's distance from the first one. Both collectors copy pictures
// under a mutex, since sending may happen on another thread than the test's.
class RawCollectingSink : public RawSink {
public:
    using Kept = std::vector<std::pair<std::uint64_t, RawFrame>>;
    // The send thread's callback and the direct path both end in keep. The vector belongs to the
    // caller and must outlive the sink.
    explicit RawCollectingSink(Kept& kept) : frames(kept), sender_([this](std::uint64_t ts, const RawFrame& f) { keep(ts, f); }) {}
    void mark_shm_active() override {}
    void shm_heartbeat() override {}
    void send_video_frame(std::uint64_t ts, const RawFrame& f) override { keep(ts, f); }
    // Warm-up black goes out this way, so discarding it keeps it out of the 15 pictures the test
    // counts.
    void send_video_frame_udp(std::uint64_t, const RawFrame&) override {}
    // Waits rather than drops: this checks the decoded pictures, not the link's speed.
    bool queue_video_frame(std::uint64_t ts, RawFrame f) override {
        sender_.queue(ts, std::move(f));
        // True tells the player that the frame was taken, so it neither offers it again nor counts
        // it as dropped.
        return true;
    }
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
    // The process id keeps test processes running side by side out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("ruze-rawclip-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    // Half a second at 30 fps gives 15 pictures. Without B-frames they are stored in the order
    // they are shown.
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=0.5", "-pix_fmt", "yuv420p", "-c:v",
                "libx264", "-bf", "0", "-preset", "ultrafast", clip});
    const std::string ref_path = (dir / "ref.nv12").string();
    // The reference is decoded from the compressed clip, not taken from the generator, so the
    // encoder's loss is the same on both sides and the bytes can be compared exactly.
    run_ffmpeg({"-i", clip, "-f", "rawvideo", "-pix_fmt", "nv12", ref_path});
    const std::string ref = read_bytes(ref_path);
    // NV12 has one luma byte per pixel and half as many chroma bytes: 2,073,600 + 1,036,800 =
    // 3,110,400 bytes.
    const std::size_t frame_size = 1920 * 1080 * 3 / 2;
    // This must hold before the loop below, which reads the reference at i * frame_size.
    ASSERT_EQ(ref.size(), 15 * frame_size);

    auto frames = std::make_shared<playback::Nv12FrameChannel>(playback::kFrameChannelCapacity);
    auto audio = std::make_shared<playback::PcmBlockChannel>(playback::kAudioChannelCapacity);
    playback::Nv12DecodeJob job;
    job.path = clip;
    job.frames = frames;
    job.audio = audio;
    job.width = 1920;
    job.height = 1080;
    // Nothing joins this thread. The job moved into it holds its own references to the channels,
    // so they stay alive for as long as it uses them.
    std::thread(playback::nv12_decode_thread, std::move(job)).detach();

    auto commands = std::make_shared<QzmCommandChannel>();
    ChannelIo task_io(commands);
    TaskRawIo io(task_io);
    RawFrame black(frame_size, 16);
    RawPlayInputs in;
    in.play.path = clip;
    // With no rate given, the probe's answer is used, here a fixed 30/1.
    in.rate = choose_frame_rate(std::nullopt, [] { return std::pair<std::int32_t, std::int32_t>{30, 1}; });
    // Timestamps count from this instant, so the checks below compare them with the first frame's
    // and not with fixed values.
    in.task_start = RawClock::now();
    in.black_frame = &black;
    in.frames = frames;  // the decode thread's NV12 frames are the player's frames
    in.chunks = std::make_shared<RawChunkChannel>(1);
    // An open, empty channel would make the frames after the first wait for sound that never
    // comes.
    in.chunks->close();  // a clip without sound

    // Declared outside the block because the sink's thread may add pictures until the sink is
    // destroyed. After that the vector can be read without the lock.
    RawCollectingSink::Kept got;
    RawResult r;
    {
        RawCollectingSink sink(got);
        r = play_raw_clip(io, sink, std::move(in));
    }  // the send thread has sent what it held
    EXPECT_TRUE(audio->closed());
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    // This count includes frames the link could not take, so the number that arrived is checked
    // separately.
    EXPECT_EQ(r.frames_sent, 15u);
    ASSERT_EQ(got.size(), 15u);
    // 33,333,333 ns, so the last picture, i = 14, must be stamped exactly 466,666,662 ns after the
    // first.
    const std::uint64_t dur = frame_duration_ns({30, 1});
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, got[0].first + i * dur);
        // std::equal takes its length from the first range, so a longer frame would be read past
        // its reference picture.
        ASSERT_EQ(got[i].second.size(), frame_size);
        EXPECT_TRUE(std::equal(got[i].second.begin(), got[i].second.end(),
                               reinterpret_cast<const std::uint8_t*>(ref.data()) + i * frame_size))
            << "frame " << i;
    }
    fs::remove_all(dir);
}

// What a link is sent, from any thread.
class CollectingLink final : public QzmLink {
public:
    struct Sent {
        std::uint64_t ts;
        std::vector<std::uint8_t> bytes;
    };
    std::mutex mu;
    std::vector<Sent> video;
    std::vector<std::uint64_t> audio_ts;
    void send_video_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override {
        std::lock_guard lock(mu);
        // The span is only a view of the caller's buffer, so the bytes are copied before
        // returning.
        video.push_back({ts, {f.begin(), f.end()}});
    }
    void send_video_frame_udp(std::uint64_t, std::span<const std::uint8_t>) override {}
    void send_encoded_frame(std::uint64_t, std::span<const std::uint8_t>, std::uint8_t) override {}
    void write_shm_frame(std::uint64_t, std::span<const std::uint8_t>) override {}
    void send_audio(std::uint64_t ts, std::span<const float> a) override {
        std::lock_guard lock(mu);
        // Only blocks of exactly 3200 values leave a timestamp, because the test's spacing check
        // counts in whole chunks.
        if (a.size() == 3200) audio_ts.push_back(ts);
    }
    void mark_shm_active() override {}
    void shm_heartbeat() override {}
    void end_qzm_stream() override {}
    void stop_control_loop() override {}
    // From here on the link reports no receivers and no shared memory; pictures are still expected
    // through send_video_frame.
    std::uint32_t udp_receiver_count() const override { return 0; }
    std::uint32_t shm_receiver_count() const override { return 0; }
    std::uint32_t udp_latency_us() const override { return 0; }
    std::uint32_t shm_latency_us() const override { return 0; }
    bool shm_available() const override { return false; }
    std::vector<qzm::QzmReceiverInfo> receivers() const override {
        return {};
    }
    std::vector<qzm::QzmReceiverText> take_receiver_texts() override {
        return {};
    }
};

TEST(RawClipMediaTest, TaskPlayerDecodesPacesAndSendsPicturesWithTheirSound) {
    const fs::path dir = fs::temp_directory_path() / ("ruze-rawtask-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=0.5", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:duration=0.5", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf",
                "0", "-preset", "ultrafast", "-c:a", "aac", "-shortest", clip});
    const std::string ref_path = (dir / "ref.nv12").string();
    run_ffmpeg({"-i", clip, "-f", "rawvideo", "-pix_fmt", "nv12", ref_path});
    const std::string ref = read_bytes(ref_path);
    const std::size_t frame_size = 320 * 180 * 3 / 2;
    ASSERT_EQ(ref.size(), 15 * frame_size);
    const std::string log_path = (dir / "ruze.log").string();
    // The log goes to a file of this test's own, because the number of dropped frames is read back
    // from it.
    ASSERT_EQ(platform::log::open_file(log_path), "");

    auto link = std::make_shared<CollectingLink>();
    auto commands = std::make_shared<QzmCommandChannel>();
    ChannelIo io(commands);
    Nv12Frame black(frame_size, 16);
    qzs_test::Events events;
    ClipPlayerEnv env;
    env.io = &io;
    env.sender = link;
    env.width = 320;
    env.height = 180;
    env.black_frame = &black;
    env.task_start = SteadyClock::now();
    env.emit = [&](std::string_view n, std::string p) { events(n, std::move(p)); };
    env.volume = [](const std::string&) { return 1.0f; };
    PlayCmd play;
    play.path = clip;
    play.clip_id = "c1";
    play.frame_rate = std::pair<std::uint32_t, std::uint32_t>{0, 1};  // unusable: the file's 30/1

    ClipOutcome out = run_raw_clip(env, play, {});
    ASSERT_TRUE(std::holds_alternative<ClipOutcome::Ended>(out.v));
    EXPECT_EQ(std::get<ClipOutcome::Ended>(out.v).last_frame.size(), frame_size);
    std::lock_guard lock(link->mu);
    // Every picture is sent or, when the send thread could not take it in time (a loaded
    // machine), dropped and counted in the log; each one sent is ffmpeg's picture of the slot
    // its timestamp names, in order.
    const std::string logged = read_bytes(log_path);
    const std::size_t dropped = qzs_test::dropped_frames(logged);
    // For example, 13 pictures received need 2 drops in the log. A picture lost without a log
    // entry fails here, and the log is printed.
    EXPECT_EQ(link->video.size() + dropped, 15u) << logged;
    ASSERT_FALSE(link->video.empty());
    const std::uint64_t dur = frame_duration_ns({30, 1});
    std::uint64_t prev_slot = 0;
    for (std::size_t i = 0; i < link->video.size(); ++i) {
        const std::uint64_t since = link->video[i].ts - link->video[0].ts;
        const std::uint64_t slot = since / dur;
        // The division rounds down, so multiplying back exposes any timestamp off the grid:
        // 99,999,999 ns is slot 3 exactly, while 100,000,000 ns also gives slot 3 but fails here.
        EXPECT_EQ(since, slot * dur) << "frame " << i;
        // The first picture is slot 0 by definition. After it the slot must strictly grow, which
        // rules out repeats as well as reordering.
        if (i > 0) {
            EXPECT_GT(slot, prev_slot) << "frame " << i;
        }
        // Stops the test before a slot past the end is used as an offset into the 15 reference
        // pictures.
        ASSERT_LT(slot, 15u) << "frame " << i;
        EXPECT_TRUE(std::equal(link->video[i].bytes.begin(), link->video[i].bytes.end(),
                               reinterpret_cast<const std::uint8_t*>(ref.data()) + slot * frame_size))
            << "frame " << i;
        prev_slot = slot;
    }
    // The sound starts with the first picture and stays one chunk ahead of it.
    ASSERT_GE(link->audio_ts.size(), 14u);
    EXPECT_EQ(link->audio_ts[0], link->video[0].ts);
    // Each time is computed from the first chunk, so rounding or drift cannot build up unseen, and
    // one missing chunk puts all later ones out of place.
    for (std::size_t i = 1; i < link->audio_ts.size(); ++i)
        EXPECT_EQ(link->audio_ts[i], link->audio_ts[0] + i * kChunkNs);
    EXPECT_FALSE(events.payloads("qzm-video-audio-level").empty());
    // The last level must be zero, so that an ended clip does not leave the meter standing at its
    // final loudness.
    EXPECT_EQ(events.payloads("qzm-audio-level").back(), "0.0");
    fs::remove_all(dir);
}

// Each picture carries its own number as brightness, so it can be recognised after lossy coding
// without a reference file.
TEST(RawClipMediaTest, InAndOutMarkersSendTheContentBetweenThem) {
    // Picture n is flat at luma 16 + 6 x (n mod 32); key frames every half second.
    const fs::path dir = fs::temp_directory_path() / ("ruze-rawmarkers-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    // Of the 75 pictures, every 15th is a key frame, so the in marker at 1.0 s falls on one,
    // picture 30. With scenecut off, the jump in luma from 202 back to 16 adds no others.
    run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=64x64:r=30:d=2.5,geq=lum='16+6*mod(N,32)':cb=128:cr=128", "-pix_fmt",
                "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-x264-params",
                "keyint=15:min-keyint=15:scenecut=0:bframes=0", clip});
    auto link = std::make_shared<CollectingLink>();
    ChannelIo io(std::make_shared<QzmCommandChannel>());
    Nv12Frame black(64 * 64 * 3 / 2, 16);
    ClipPlayerEnv env;
    env.io = &io;
    env.sender = link;
    env.width = 64;
    env.height = 64;
    env.black_frame = &black;
    env.task_start = SteadyClock::now();
    PlayCmd play;
    play.path = clip;
    play.start_secs = 1.0;
    play.end_secs = 2.0;
    play.frame_rate = std::pair<std::uint32_t, std::uint32_t>{30, 1};
    ClipOutcome out = run_raw_clip(env, play, {});
    ASSERT_TRUE(std::holds_alternative<ClipOutcome::Ended>(out.v));
    // Reverses the luma formula from the mean of the luma plane, the first 4096 bytes. Rounding
    // absorbs coding errors of less than 3 levels: a mean of 196.8 gives 180.8 / 6 = 30.13, so
    // picture 30.
    const auto frame_of = [](const std::vector<std::uint8_t>& f) {
        double sum = 0;
        for (std::size_t i = 0; i < 64 * 64; ++i) sum += f[i];
        return static_cast<int>(std::lround((sum / (64 * 64) - 16) / 6)) % 32;
    };
    // Frames 30 .. 59 (1.0 .. 1.967 s), each in the slot of its timestamp: on a busy machine the
    // link may skip a frame it could not take in time, never reorder or add one.
    std::lock_guard lock(link->mu);
    ASSERT_FALSE(link->video.empty());
    const std::uint64_t dur = frame_duration_ns({30, 1});
    std::uint64_t prev_slot = 0;
    for (std::size_t i = 0; i < link->video.size(); ++i) {
        const std::uint64_t slot = (link->video[i].ts - link->video[0].ts) / dur;
        if (i > 0) {
            EXPECT_GT(slot, prev_slot) << "frame " << i;
        }
        // One second between the markers is 30 slots, so a picture from the out marker or later
        // would land in slot 30 and fail.
        ASSERT_LT(slot, 30u) << "frame " << i;
        // Slot 5 must show picture 35, which reads as 35 mod 32 = 3. The 30 slots are fewer than
        // the 32 brightness steps, so no two of them expect the same value.
        EXPECT_EQ(frame_of(link->video[i].bytes), static_cast<int>(30 + slot) % 32) << "frame " << i;
        prev_slot = slot;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ruze::qzm_sender
