// The preview slot: reduction by nearest sample, colour conversion, the JPEG reply and the
// placeholder.
#include <gtest/gtest.h>

#include <thread>

#include <turbojpeg.h>

#include "playback/preview_frame.h"

namespace ruze::playback {
namespace {

// An NV12 picture whose every byte names its own position (mod 251), so that a picked byte tells
// where it came from.
std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h) {
    // Half as many chroma bytes follow the luma plane, rounded down for odd sizes: 3x3 gives 9 + 4
    // = 13. Widening w first keeps the products out of 32-bit arithmetic.
    std::vector<std::uint8_t> p(std::size_t{w} * h + std::size_t{w} * h / 2);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i % 251);
    return p;
}

// Both sizes are exact multiples of 160x90, so one step serves rows and columns: 1920 / 160 = 1080
// / 90 = 12. As 251 divides neither width, a sample taken one row too high or too low shows up as
// a different byte.
TEST(StorePreviewFrame, PicksTheNearestSourceSamples) {
    struct Case {
        std::uint32_t w, h, step;
    };
    for (auto c : {Case{1920, 1080, 12}, Case{1280, 720, 8}}) {
        auto src = numbered(c.w, c.h);
        PreviewFrameSlot slot;
        store_preview_frame(slot, src, c.w, c.h);
        ASSERT_TRUE(slot.frame.has_value());
        const auto& d = slot.frame->data;
        // 160 * 90 luma bytes plus 160 * 45 chroma bytes: 14400 + 7200.
        ASSERT_EQ(d.size(), 21600u);
        EXPECT_EQ(slot.frame->width, 160u);
        EXPECT_EQ(slot.frame->height, 90u);
        for (std::size_t i = 0; i < 90; ++i)
            for (std::size_t k = 0; k < 160; ++k)
                ASSERT_EQ(d[160 * i + k], src[c.w * (c.step * i) + c.step * k]) << c.w << ": " << i << "," << k;
        for (std::size_t i = 0; i < 45; ++i)
            for (std::size_t j = 0; j < 80; ++j) {
                // The chroma plane starts at row h and each Cb/Cr pair takes two bytes, so the
                // pair index is doubled while the row index is not. For 1920x1080 with i = j = 1
                // this is 1920 * 1092 + 24, an even column, hence Cb, with Cr right after it.
                std::size_t s = c.w * (c.h + c.step * i) + 2 * c.step * j;
                ASSERT_EQ(d[14400 + 160 * i + 2 * j], src[s]) << c.w << ": " << i << "," << j;
                ASSERT_EQ(d[14400 + 160 * i + 2 * j + 1], src[s + 1]) << c.w << ": " << i << "," << j;
            }
    }
}

TEST(StorePreviewFrame, OddSizesStayInsideAndShortBuffersStoreNothing) {
    PreviewFrameSlot slot;
    for (auto [w, h] : {std::pair{2u, 2u}, {3u, 3u}, {161u, 91u}, {1921u, 1079u}}) {
        auto src = numbered(w, h);
        store_preview_frame(slot, src, w, h);  // ASan reports any read past the buffer
        EXPECT_TRUE(slot.frame.has_value());
    }
    // A fresh slot is needed here, since the first one already holds a frame.
    PreviewFrameSlot other;
    auto small = numbered(64, 64);
    // 64x64 needs 6144 bytes and gets 6143. The next call has bytes to spare but is one pixel
    // wide, too narrow for a chroma pair.
    store_preview_frame(other, std::span(small).first(small.size() - 1), 64, 64);
    store_preview_frame(other, small, 1, 64);
    EXPECT_FALSE(other.frame.has_value());
}

// Luma is used as it stands, so 16 stays 16 and is not stretched to black. For 100, 128, 200 red
// is 100 + 1.402 * 72 = 200.9, cut to 200, and green is 100 - 0.714 * 72 = 48.6, cut to 48. The
// last case also needs clamping: its red comes to about 433 and must give 255.
TEST(PreviewColours, FullRangeBt601Truncated) {
    struct Case {
        std::uint8_t y, cb, cr, r, g, b;
    };
    for (auto c : {Case{128, 128, 128, 128, 128, 128}, Case{16, 128, 128, 16, 16, 16},
                   Case{100, 128, 200, 200, 48, 100}, Case{76, 85, 255, 254, 0, 0}, Case{255, 0, 255, 255, 208, 28}}) {
        // A 2x2 picture has four luma bytes and a single chroma pair, so all four pixels must come
        // out alike.
        std::vector<std::uint8_t> nv12 = {c.y, c.y, c.y, c.y, c.cb, c.cr};
        auto rgb = nv12_to_rgb(nv12, 2, 2);
        ASSERT_EQ(rgb.size(), 12u);
        for (int px = 0; px < 4; ++px) {
            EXPECT_EQ(rgb[3 * px], c.r) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
            EXPECT_EQ(rgb[3 * px + 1], c.g) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
            EXPECT_EQ(rgb[3 * px + 2], c.b) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
        }
    }
}

struct Jpeg {
    int width = 0, height = 0, subsamp = -1;
    std::vector<std::uint8_t> rgb;
    int luma_q0 = -1;  // first entry of quantisation table 0
};

// When the header cannot be read, the sizes stay 0 and subsamp stays -1, so the callers' checks
// fail on those values.
Jpeg decode(const std::vector<std::uint8_t>& bytes) {
    Jpeg j;
    tjhandle tj = tjInitDecompress();
    int colorspace = 0;
    if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &j.width, &j.height, &j.subsamp, &colorspace) == 0) {
        j.rgb.resize(std::size_t(j.width) * j.height * 3);
        tjDecompress2(tj, bytes.data(), bytes.size(), j.rgb.data(), j.width, 0, j.height, TJPF_RGB, 0);
    }
    tjDestroy(tj);
    // A table segment is FF DB, two length bytes, a byte whose low four bits number the table,
    // then the entries. Writing the bound as i + 5 < size keeps an empty buffer from wrapping
    // below zero.
    for (std::size_t i = 0; i + 5 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDB && (bytes[i + 4] & 0x0F) == 0) {
            j.luma_q0 = bytes[i + 5];
            break;
        }
    return j;
}

TEST(PreviewFrameHandler, PlaceholderUntilAPictureAndAfterClearing) {
    PreviewFrameSlot slot;
    // A null slot must answer exactly like an empty one: status 200 with the placeholder as body.
    for (PreviewFrameSlot* s : {&slot, static_cast<PreviewFrameSlot*>(nullptr)}) {
        auto reply = preview_frame_handler(s);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.content_type, "image/jpeg");
        EXPECT_EQ(reply.body, placeholder_jpeg());
    }
    Jpeg ph = decode(placeholder_jpeg());
    EXPECT_EQ(ph.width, 160);
    EXPECT_EQ(ph.height, 90);
    EXPECT_EQ(ph.subsamp, TJSAMP_444);
    EXPECT_EQ(ph.luma_q0, 16);  // quality 50: the Annex K table unscaled
    for (auto v : ph.rgb) ASSERT_LE(v, 1);

    // A mid-grey picture with a red-ish right half.
    std::vector<std::uint8_t> pic(320 * 180 * 3 / 2, 128);
    // The chroma plane has 90 rows of 320 bytes, so byte column 160 is the middle of the picture
    // here too. Cb goes to the even byte and Cr to the odd one.
    for (int r = 0; r < 90; ++r)
        for (int c = 160; c < 320; c += 2) {
            pic[320 * 180 + 320 * r + c] = 85;
            pic[320 * 180 + 320 * r + c + 1] = 255;
        }
    // Luma 76 with chroma 85 and 255 converts to 254, 0, 0, as in the colour test above.
    for (int r = 0; r < 180; ++r)
        for (int c = 160; c < 320; ++c) pic[320 * r + c] = 76;
    store_preview_frame(slot, pic, 320, 180);
    auto reply = preview_frame_handler(&slot);
    EXPECT_NE(reply.body, placeholder_jpeg());
    Jpeg j = decode(reply.body);
    ASSERT_EQ(j.width, 160);
    ASSERT_EQ(j.height, 90);
    EXPECT_EQ(j.subsamp, TJSAMP_444);
    EXPECT_EQ(j.luma_q0, 8);  // quality 75: (16 * 50 + 50) / 100
    auto px = [&](int r, int c, int k) { return int(j.rgb[3 * (160 * r + c) + k]); };
    // Halving 320 to 160 puts the colour edge at column 80, so columns 40 and 120 lie well inside
    // their halves. The margins allow for JPEG loss.
    EXPECT_NEAR(px(45, 40, 0), 128, 4);
    EXPECT_NEAR(px(45, 40, 1), 128, 4);
    EXPECT_NEAR(px(45, 120, 0), 254, 6);
    EXPECT_NEAR(px(45, 120, 1), 0, 6);
    EXPECT_NEAR(px(45, 120, 2), 0, 6);

    clear_preview_frame(slot);
    EXPECT_EQ(preview_frame_handler(&slot).body, placeholder_jpeg());
}

TEST(PreviewFrameHandler, ReadersAndWritersShareTheSlot) {
    PreviewFrameSlot slot;
    std::vector<std::uint8_t> pic(64 * 36 * 3 / 2, 100);
    // The thread uses slot and pic by reference and must be joined before they go out of scope.
    // The loop below uses EXPECT, which does not return early past the join.
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) store_preview_frame(slot, pic, 64, 36);
    });
    // This holds even before the first store, because an empty slot yields the placeholder.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(preview_frame_handler(&slot).body.empty());
    writer.join();
}

}  // namespace
}  // namespace ruze::playback
