// The in-process probes on real files, and the encoder probe on this machine's FFmpeg.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "media.h"
#include "playback/audio_decode.h"
#include "playback/av_decode.h"
#include "playback/encoder.h"
#include "playback/probes.h"

namespace ruze::playback {
namespace {

using testing::media;

TEST(ProbeFrameRate, StreamsAverageRateOrThirty) {
    using Rate = std::pair<std::int32_t, std::int32_t>;
    EXPECT_EQ(probe_frame_rate(media().av), (Rate{30, 1}));
    EXPECT_EQ(probe_frame_rate(media().portrait), (Rate{25, 1}));
    for (const auto& p : {media().audio_only, media().missing, media().empty})
        EXPECT_EQ(probe_frame_rate(p), (Rate{30, 1})) << p;
}

TEST(DecodeProbeFrames, TrueOnlyWhenAPictureCannotBeMade) {
    EXPECT_FALSE(decode_probe_frames(media().av));
    EXPECT_FALSE(decode_probe_frames(media().truncated));
    EXPECT_FALSE(decode_probe_frames(media().audio_only));  // no video: no proxy needed
    for (const auto& p : {media().missing, media().empty, media().av + std::string(1, '\0')})
        EXPECT_TRUE(decode_probe_frames(p)) << p;
}

// A test told to stop, or past its deadline, has its reads interrupted and gives no answer.
TEST(DecodeProbeFrames, GivesNoAnswerOnceStoppedOrPastItsDeadline) {
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_EQ(decode_probe_frames_until(media().av, {}, later), std::optional<bool>(false));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(decode_probe_frames_until(media().av, stopped.get_token(), later), std::nullopt);
    EXPECT_EQ(decode_probe_frames_until(media().av, {}, std::chrono::steady_clock::now()), std::nullopt);
}

TEST(QzmBlockingDecode, AtMostFifteenPicturesFromTheStartWindow) {
    EXPECT_EQ(qzm_blocking_decode(media().av, 0.0, 320, 240).size(), 15u);
    // 0.3 s before the end of a 2 s clip: the pictures from 1.7 s on; none past the end.
    EXPECT_EQ(qzm_blocking_decode(media().av, 1.7, 320, 240).size(), 9u);
    EXPECT_TRUE(qzm_blocking_decode(media().av, 2.3, 320, 240).empty());
    EXPECT_TRUE(qzm_blocking_decode(media().audio_only, 0.0, 320, 240).empty());
    EXPECT_TRUE(qzm_blocking_decode(media().missing, 0.0, 320, 240).empty());
    EXPECT_TRUE(qzm_blocking_decode(media().av, 0.0, 321, 240).empty());
}

// A FIFO with no writer: its open would wait for ever. Every in-process reader refuses it at once.
TEST(InProcessReaders, AFileThatWouldBlockOnOpenIsRefusedAtOnce) {
    const std::string fifo =
        (std::filesystem::temp_directory_path() / ("ruze-probe-fifo-" + std::to_string(::getpid()) + ".mp4")).string();
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto run = std::async(std::launch::async, [&] {
        using Rate = std::pair<std::int32_t, std::int32_t>;
        EXPECT_EQ(probe_frame_rate(fifo), (Rate{30, 1}));
        EXPECT_TRUE(decode_probe_frames(fifo));
        EXPECT_TRUE(qzm_blocking_decode(fifo, 0.0, 320, 240).empty());
        auto c = open_container(fifo);
        EXPECT_FALSE(c.ok());
        if (!c.ok()) {
            EXPECT_EQ(c.error().full(), "Cannot open input file: not a regular file");
        }
        auto a = AudioTrackReader::open(fifo);
        EXPECT_FALSE(a.ok());
        if (!a.ok()) {
            EXPECT_EQ(a.error().full(), "open " + fifo + ": not a regular file");
        }
    });
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "a reader waits on the FIFO";
        // Give it a writer so that the reader (and the test) can end.
        const int w = ::open(fifo.c_str(), O_WRONLY);
        if (w >= 0) ::close(w);
    }
    run.wait();
    ::unlink(fifo.c_str());
}

TEST(ProbeEncoder, OpensWhatWorksHere) {
    struct Case {
        std::string name;
        bool vaapi, usable;
    };
    const Case cases[] = {
        {"libx264", false, true},
        {"libx265", false, true},            // takes yuv420p, not NV12
        {"h264_videotoolbox", false, false},  // not in a Linux build
        {"h264_nvenc", false, false},         // listed, but no driver here
        {"h264_vaapi", true, false},          // no render node
        {std::string("libx264\0x", 9), false, false},
        {"no_such_encoder", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_encoder(c.name, c.vaapi), c.usable) << c.name;
}

TEST(ChooseEncoderInputFormat, Nv12WhenTakenElseYuv420p) {
    EXPECT_EQ(choose_encoder_input_format(avcodec_find_encoder_by_name("libx264")), AV_PIX_FMT_NV12);
    EXPECT_EQ(choose_encoder_input_format(avcodec_find_encoder_by_name("libx265")), AV_PIX_FMT_YUV420P);
}

}  // namespace
}  // namespace ruze::playback
