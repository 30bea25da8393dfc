// The shared decoding steps on frames made in the test: fitting, conversion, the scaler rebuilt
// for a new input, output sizes refused, resampler layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "playback/av_decode.h"

namespace ruze::playback {
namespace {

struct FitCase {
    int sw, sh;
    std::uint32_t w, h;
    Fit want;
};

TEST(FitPicture, FitsCentresAndRoundsToEven) {
    const FitCase cases[] = {
        {1920, 1080, 1280, 720, {1280, 720, 0, 0}},
        {1440, 1080, 1920, 1080, {1440, 1080, 240, 0}},
        {1920, 800, 1920, 1080, {1920, 800, 0, 140}},
        {720, 576, 1920, 1080, {1350, 1080, 284, 0}},  // centred 285, rounded down to even
        {1080, 1920, 1280, 720, {404, 720, 438, 0}},   // 405 rounded down to even
        {641, 480, 640, 480, {640, 478, 0, 0}},
        {4000, 2, 64, 64, {64, 2, 0, 30}},             // never below 2
    };
    for (const auto& c : cases) {
        Fit f = fit_picture(c.sw, c.sh, c.w, c.h);
        EXPECT_EQ(f.width, c.want.width) << c.sw << "x" << c.sh;
        EXPECT_EQ(f.height, c.want.height) << c.sw << "x" << c.sh;
        EXPECT_EQ(f.x, c.want.x) << c.sw << "x" << c.sh;
        EXPECT_EQ(f.y, c.want.y) << c.sw << "x" << c.sh;
    }
}

TEST(OutputSize, RefusesTinyOddAndHugeSizes) {
    EXPECT_EQ(check_output_size(1920, 1080), "");
    EXPECT_EQ(check_output_size(2, 2), "");
    for (auto [w, h] : {std::pair{0u, 2u}, {1u, 2u}, {2u, 1u}, {641u, 480u}, {640u, 481u}, {40000u, 2u}})
        EXPECT_NE(check_output_size(w, h), "") << w << "x" << h;
    Nv12Scaler sc;
    FramePtr f = make_frame();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 16;
    f->height = 16;
    ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
    auto r = convert_to_nv12(sc, f.get(), 3, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("3x2"), std::string::npos);
}

// A frame whose luma is `y` everywhere and chroma `u`, `v`.
FramePtr solid(AVPixelFormat fmt, int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    FramePtr f = make_frame();
    f->format = fmt;
    f->width = w;
    f->height = h;
    EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
    for (int r = 0; r < h; ++r) std::memset(f->data[0] + r * f->linesize[0], y, w);
    for (int r = 0; r < h / 2; ++r) {
        if (fmt == AV_PIX_FMT_NV12) {
            for (int c = 0; c < w / 2; ++c) {
                f->data[1][r * f->linesize[1] + 2 * c] = u;
                f->data[1][r * f->linesize[1] + 2 * c + 1] = v;
            }
        } else {
            std::memset(f->data[1] + r * f->linesize[1], u, w / 2);
            std::memset(f->data[2] + r * f->linesize[2], v, w / 2);
        }
    }
    return f;
}

// Counts of luma bytes equal to `value` inside and outside the rectangle.
void expect_picture(const Nv12Frame& p, std::uint32_t W, std::uint32_t H, Fit f, std::uint8_t y, std::uint8_t u,
                    std::uint8_t v) {
    ASSERT_EQ(p.size(), W * H * 3 / 2);
    for (std::uint32_t r = 0; r < H; ++r)
        for (std::uint32_t c = 0; c < W; ++c) {
            bool inside = r >= f.y && r < f.y + f.height && c >= f.x && c < f.x + f.width;
            ASSERT_EQ(p[r * W + c], inside ? y : 16) << r << "," << c;
        }
    for (std::uint32_t r = 0; r < H / 2; ++r)
        for (std::uint32_t c = 0; c < W; c += 2) {
            bool inside = r >= f.y / 2 && r < (f.y + f.height) / 2 && c >= f.x && c < f.x + f.width;
            ASSERT_EQ(p[W * H + r * W + c], inside ? u : 128) << r << "," << c;
            ASSERT_EQ(p[W * H + r * W + c + 1], inside ? v : 128) << r << "," << c;
        }
}

TEST(ConvertToNv12, CopiesScalesAndPadsWithBlack) {
    struct Case {
        AVPixelFormat fmt;
        int sw, sh;
        std::uint32_t w, h;
    };
    // Same-size NV12 (copied), same-size yuv420p, a 4:3 source pillarboxed (aligned and unaligned
    // offsets), a wide source letterboxed.
    for (auto c : {Case{AV_PIX_FMT_NV12, 64, 32, 64, 32}, Case{AV_PIX_FMT_YUV420P, 64, 32, 64, 32},
                   Case{AV_PIX_FMT_YUV420P, 48, 36, 64, 36}, Case{AV_PIX_FMT_YUV420P, 32, 64, 128, 64},
                   Case{AV_PIX_FMT_YUV420P, 40, 30, 66, 30},
                   Case{AV_PIX_FMT_NV12, 64, 16, 64, 32}}) {
        Nv12Scaler sc;
        auto f = solid(c.fmt, c.sw, c.sh, 200, 90, 160);
        auto pic = convert_to_nv12(sc, f.get(), c.w, c.h);
        ASSERT_TRUE(pic.ok()) << pic.error().message;
        expect_picture(pic.value(), c.w, c.h, fit_picture(c.sw, c.sh, c.w, c.h), 200, 90, 160);
    }
}

TEST(ConvertToNv12, RebuildsTheScalerWhenTheInputChanges) {
    Nv12Scaler sc;
    auto big = solid(AV_PIX_FMT_YUV420P, 128, 96, 100, 128, 128);
    auto small = solid(AV_PIX_FMT_NV12, 32, 24, 180, 60, 200);
    auto wide = solid(AV_PIX_FMT_YUV420P, 128, 48, 60, 128, 128);
    ASSERT_TRUE(convert_to_nv12(sc, big.get(), 64, 48).ok());
    auto p2 = convert_to_nv12(sc, small.get(), 64, 48);
    ASSERT_TRUE(p2.ok());
    expect_picture(p2.value(), 64, 48, Fit{64, 48, 0, 0}, 180, 60, 200);
    auto p3 = convert_to_nv12(sc, wide.get(), 64, 48);
    ASSERT_TRUE(p3.ok());
    expect_picture(p3.value(), 64, 48, Fit{64, 24, 0, 12}, 60, 128, 128);
}

TEST(Resampler, TakesTheFramesOwnLayout) {
    // Four channels declared as quad: every channel feeds the mix. Declared by count only, the
    // back pair would be dropped as if the source were stereo.
    FramePtr f = make_frame();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = 48000;
    f->nb_samples = 480;
    av_channel_layout_from_mask(&f->ch_layout, AV_CH_LAYOUT_QUAD);
    ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 480; ++i) reinterpret_cast<float*>(f->data[c])[i] = c < 2 ? 0.0f : 0.5f;
    AudioResampler rs;
    auto block = resample_frame(rs, f.get());
    ASSERT_TRUE(block.ok());
    ASSERT_FALSE(block.value().empty());
    float peak = 0;
    for (float s : block.value()) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.1f);

    // A layout of unknown order takes the default layout for its count.
    AVChannelLayout unspec{};
    unspec.order = AV_CHANNEL_ORDER_UNSPEC;
    unspec.nb_channels = 3;
    AVChannelLayout eff = effective_layout(unspec);
    EXPECT_EQ(eff.nb_channels, 3);
    EXPECT_NE(eff.order, AV_CHANNEL_ORDER_UNSPEC);
    av_channel_layout_uninit(&eff);
}

TEST(IoWatch, AbortsOnlyWaitsWithoutProgressPastTheLimit) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    // Calls of one watch, in order, with a 2 s limit: when, file position, whether libav stops.
    struct Call {
        std::chrono::milliseconds at;
        std::int64_t pos;
        bool stop;
    };
    struct Case {
        const char* what;
        std::vector<Call> calls;
    } cases[] = {
        {"calls without progress stop it from the limit on",
         {{0ms, 0, false}, {500ms, 0, false}, {1000ms, 0, false}, {1500ms, 0, false}, {2000ms, 0, true},
          {2500ms, 0, true}}},
        {"progress starts the wait anew",
         {{0ms, 0, false}, {900ms, 0, false}, {1800ms, 4096, false}, {2700ms, 4096, false}, {3600ms, 4096, false},
          {3900ms, 4096, true}}},
        {"a quiet spell (a paused reader) starts it anew",
         {{0ms, 7, false}, {900ms, 7, false}, {60'000ms, 7, false}, {60'900ms, 7, false}}},
    };
    for (const auto& c : cases) {
        IoWatch w;
        for (const auto& call : c.calls)
            EXPECT_EQ(io_stalled(w, call.pos, t0 + call.at, 2s), call.stop) << c.what << " at " << call.at.count();
    }
}

TEST(FrameSeconds, FallsBackToBestEffortThenZero) {
    FramePtr f = make_frame();
    f->pts = 90;
    EXPECT_DOUBLE_EQ(frame_seconds(f.get(), AVRational{1, 30}), 3.0);
    f->pts = AV_NOPTS_VALUE;
    f->best_effort_timestamp = 45;
    EXPECT_DOUBLE_EQ(frame_seconds(f.get(), AVRational{1, 30}), 1.5);
    f->best_effort_timestamp = AV_NOPTS_VALUE;
    EXPECT_DOUBLE_EQ(frame_seconds(f.get(), AVRational{1, 30}), 0.0);
}

// A picture whose duration covers the start goes without waiting for the next one to be
// decoded (the fire's first picture); without a duration the gate waits for the next picture.
TEST(StartGate, APictureCoveringTheStartGoesAtOnceWhenItsDurationIsKnown) {
    const AVRational tb{1, 30};
    auto pic = [](std::int64_t pts, std::int64_t dur) {
        FramePtr f = make_frame();
        f->format = AV_PIX_FMT_GRAY8;
        f->width = 2;
        f->height = 2;
        EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
        f->pts = pts;
        f->pkt_duration = dur;
        return f;
    };
    double t = 0;
    StartGate known(1.02, tb);
    auto before = pic(29, 1);
    known.offer(before.get(), 29 / 30.0);
    EXPECT_FALSE(known.take(t));  // ends before the start: dropped once the next comes
    auto covering = pic(30, 1);
    known.offer(covering.get(), 1.0);
    FramePtr first = known.take(t);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pts, 30);
    auto after = pic(31, 1);
    known.offer(after.get(), 31 / 30.0);
    ASSERT_TRUE(known.take(t));
    EXPECT_DOUBLE_EQ(t, 31 / 30.0);
    EXPECT_FALSE(known.next(t, true));

    StartGate unknown(1.02, tb);
    auto held = pic(30, 0);
    unknown.offer(held.get(), 1.0);
    EXPECT_FALSE(unknown.take(t));
    auto next = pic(31, 0);
    unknown.offer(next.get(), 31 / 30.0);
    ASSERT_TRUE(unknown.take(t));
    EXPECT_DOUBLE_EQ(t, 1.0);
    ASSERT_TRUE(unknown.take(t));
    EXPECT_DOUBLE_EQ(t, 31 / 30.0);
}

}  // namespace
}  // namespace ruze::playback
