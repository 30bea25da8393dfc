// The output's small rules: reader command lines and their numbers, the probe's answer, the out
// point, levels and volume, the planar layout, the held picture, the source name, the restart
// pause and the failure log.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "output/ndi_frames.h"
#include "output/ndi_run.h"
#include "output/ndi_worker.h"

namespace ruze::output {
namespace {

// Checks the output's helper functions and small classes with fixed inputs and exact answers,
// without starting a reader, a worker or the runtime. The tests share no state and can run in any
// order. Rules about time need no waiting: the restart pause is returned as a value, and the
// failure log is handed its time points.
TEST(ReaderCommandLines, StartEndAndFilter) {
    // The picture is fitted inside the output size with its shape kept, then centred on black, so
    // every raw frame has the same byte count; rawvideo carries no headers to mark where one ends.
    EXPECT_EQ(video_reader_args("/m/a b.mp4", 0.0, std::nullopt, 1920, 1080),
              (std::vector<std::string>{"-accurate_seek", "-ss", "0", "-i", "/m/a b.mp4", "-vf",
                                        "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:black,format=bgra",
                                        "-f", "rawvideo", "-pix_fmt", "bgra", "-an", "pipe:1"}));
    // The option -t takes a length, not an end time: 22 - 12.5 = 9.5. Sound is read at real-time
    // speed through -re, which the picture reader doesn't use.
    EXPECT_EQ(audio_reader_args("x.wav", 12.5, 22.0),
              (std::vector<std::string>{"-accurate_seek", "-ss", "12.5", "-re", "-i", "x.wav", "-t", "9.5", "-vn", "-f",
                                        "f32le", "-ar", "48000", "-ac", "2", "pipe:1"}));
    // An end not after the start gives a duration of 0.
    auto a = audio_reader_args("x.wav", 5.0, 3.0);
    // Index 7 is the value after -t; 3 - 5 would give -2.
    EXPECT_EQ(a[7], "0");
    // With csv=p=0 the section name is left out, so the answer is a bare fraction such as 25/1,
    // the form parse_frame_rate takes.
    EXPECT_EQ(probe_args("f.mkv"), (std::vector<std::string>{"-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                                             "stream=r_frame_rate", "-of", "csv=p=0", "f.mkv"}));
}

TEST(ReaderCommandLines, SecondsAreShortestDecimalWithoutExponent) {
    // Very small and very large values are written out in full, negative zero loses its sign, and
    // 1/3 gets just the digits needed to read back as the same double.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"}, {-0.0, "0"}, {1.5, "1.5"}, {0.1, "0.1"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
        {-2.25, "-2.25"}, {1.0 / 3, "0.3333333333333333"}};
    for (auto [v, text] : cases) EXPECT_EQ(seconds_text(v), text) << v;
}

TEST(ProbeAnswer, FrameRateOrNone) {
    // White space is accepted around the answer but not inside it, so "25/ 1" is refused. So are
    // zero and negative rates, a missing denominator, trailing text and a number too large for 32
    // bits.
    const std::pair<const char*, std::optional<FrameRate>> cases[] = {
        {"30000/1001", FrameRate{30000, 1001}}, {"25/1\n", FrameRate{25, 1}}, {" +24/1 ", FrameRate{24, 1}},
        {"0/0", std::nullopt},  {"25", std::nullopt},  {"-25/1", std::nullopt}, {"", std::nullopt},
        {"25/1x", std::nullopt}, {"99999999999/1", std::nullopt}, {"25/ 1", std::nullopt}};
    for (auto& [text, want] : cases) EXPECT_EQ(parse_frame_rate(text), want) << text;
}

TEST(OutPoint, FrameLimit) {
    EXPECT_EQ(frame_limit(22, 12, {25, 1}), 250u);
    EXPECT_EQ(frame_limit(10, 0, {30000, 1001}), 300u);  // 299.7
    EXPECT_EQ(frame_limit(0.02, 0, {25, 1}), 1u);        // 0.5 rounds away from zero
    // An end before the start gives no frames; the negative product must not wrap to a huge
    // unsigned count.
    EXPECT_EQ(frame_limit(3, 5, {25, 1}), 0u);
    // Converting a double that is out of range, or NaN, to an integer is undefined in C++, so both
    // need an answer of their own: the maximum here, 0 for NaN.
    EXPECT_EQ(frame_limit(1e300, 0, {30, 1}), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(frame_limit(std::nan(""), 0, {30, 1}), 0u);
}

TEST(Levels, VolumeAndPeak) {
    // The level is the highest sample above zero, not the largest magnitude, so a chunk of -0.5
    // throughout reads as 0.
    AudioChunk c(kChunkSamples, -0.5f);
    EXPECT_EQ(apply_volume_and_level(c, 1.0f), 0.0f);  // all negative: level 0
    c[7] = std::nanf("");
    c[9] = 0.4f;
    EXPECT_FLOAT_EQ(apply_volume_and_level(c, 2.0f), 0.8f);  // doubled, NaN passed over, no clamp
    // The volume is applied to the chunk in place: -0.5 x 2 = -1.
    EXPECT_FLOAT_EQ(c[0], -1.0f);
    AudioChunk z(kChunkSamples, 0.7f);
    EXPECT_EQ(apply_volume_and_level(z, 0.0f), 0.0f);
    EXPECT_EQ(z[5], 0.0f);
}

TEST(Levels, PlanarLayoutAndFrame) {
    AudioChunk c(kChunkSamples);
    // Each sample holds its own index, so a value in the planar result tells where it came from.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<float>(i);
    PlanarAudio p;
    to_planar(c, p);
    EXPECT_EQ(p.samples[0], 0.0f);
    EXPECT_EQ(p.samples[1], 2.0f);
    // Left sample i comes from index 2i, so 1599 gives 3198. The right channel starts at 1600 and
    // takes the odd indexes, up to 3199.
    EXPECT_EQ(p.samples[1599], 3198.0f);
    EXPECT_EQ(p.samples[1600], 1.0f);
    EXPECT_EQ(p.samples[3199], 3199.0f);
    auto f = p.frame();
    EXPECT_EQ(f.sample_rate, 48000);
    EXPECT_EQ(f.no_channels, 2);
    EXPECT_EQ(f.no_samples, 1600);
    // One channel is 1600 floats of 4 bytes, which is also the distance to the second channel.
    EXPECT_EQ(f.channel_stride_in_bytes, 6400);
    EXPECT_EQ(f.FourCC, RUZE_NDI_FOURCC('F', 'L', 'T', 'p'));
    EXPECT_EQ(f.timecode, 0);
    EXPECT_EQ(f.p_metadata, nullptr);
}

TEST(HeldPicture, WrongSizeBecomesBlackOfTheOutputSize) {
    auto black = black_pixels(4, 2);
    ASSERT_EQ(black.size(), 32u);
    // Alpha must be 255: a buffer of plain zeros would be transparent rather than black.
    EXPECT_EQ((std::vector<std::uint8_t>(black.begin(), black.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 255}));
    std::vector<std::uint8_t> right(32, 7);
    EXPECT_EQ(held_pixels_or_black(right, 4, 2), right);
    // One byte short of 4 x 2 x 4 = 32 is enough to swap the held picture for black.
    EXPECT_EQ(held_pixels_or_black(std::vector<std::uint8_t>(31, 7), 4, 2), black);
    EXPECT_EQ(held_pixels_or_black({}, 4, 2), black);
    // Only the frame's fields are checked, so a 32-byte buffer will do here; the stride is 1920 x
    // 4 = 7680 bytes.
    auto f = video_frame(1920, 1080, {30, 1}, black.data());
    EXPECT_EQ(f.line_stride_in_bytes, 7680);
    EXPECT_FLOAT_EQ(f.picture_aspect_ratio, 1920.0f / 1080.0f);
    EXPECT_EQ(f.frame_format_type, NDIlib_frame_format_type_progressive);
    EXPECT_EQ(f.FourCC, RUZE_NDI_FOURCC('B', 'G', 'R', 'A'));
}

TEST(SourceName, BlankIsEveryUnicodeWhiteSpace) {
    // The escaped bytes are UTF-8 for U+00A0, U+2003 and U+3000, which a test for ASCII spaces
    // would miss.
    for (const char* blank : {"", " ", "\t \r\n\v\f", "\xc2\xa0", "\xe2\x80\x83 \xe3\x80\x80"}) EXPECT_TRUE(is_blank_name(blank));
    for (const char* name : {"a", " Studio A ", "\xc3\xa9", "\xe2\x80\x8b"}) EXPECT_FALSE(is_blank_name(name));  // U+200B is not White_Space
}

TEST(RestartPause, DoublesToTwoSecondsAndResets) {
    RestartBackoff b;
    std::vector<long> got;
    for (int i = 0; i < 9; ++i) got.push_back(static_cast<long>(b.next().count()));
    // Each pause is twice the one before until 2 x 1120 = 2240 passes the limit and is held at
    // 2000.
    EXPECT_EQ(got, (std::vector<long>{35, 70, 140, 280, 560, 1120, 2000, 2000, 2000}));
    b.reset();
    EXPECT_EQ(b.next().count(), 35);
}

TEST(FailureLog, RepeatsAreHeldBackAndCounted) {
    FailureLog log;
    const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(log.line("/a.mp4", "ffmpeg audio spawn: No such file", t0),
              "[NDI] error for '/a.mp4': ffmpeg audio spawn: No such file");
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(log.line("/a.mp4", "ffmpeg audio spawn: No such file", t0 + std::chrono::seconds(i)), "");
    EXPECT_NE(log.line("/b.mp4", "x", t0), "");                                 // another file is its own
    EXPECT_NE(log.line("/a.mp4", "another error", t0 + std::chrono::seconds(6)), "");  // a new error is told at once
    EXPECT_EQ(log.line("/a.mp4", "another error", t0 + std::chrono::seconds(7)), "");
    // Ten seconds after this error was last told it is told again. The count is 1, for the repeat
    // held at 7 seconds; the five held for the earlier error are not carried over.
    EXPECT_EQ(log.line("/a.mp4", "another error", t0 + std::chrono::seconds(16)),
              "[NDI] error for '/a.mp4': another error (and 1 more times since the last report)");
}

}  // namespace
}  // namespace ruze::output
