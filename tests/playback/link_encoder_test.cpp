// The link's encoder kept open between clips: what the store opens and hands out, and the stream
// a clip encoded on a kept encoder gives a receiver that starts with it.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "media.h"
#include "playback/decode_threads.h"
#include "playback/encoder.h"

namespace ruze::playback {
namespace {

using From = LinkEncoder::From;

LinkEncoderRequest small(const char* name, int rate = 30, int width = 64) {
    return link_encoder_request(name, width, 64, AVRational{rate, 1}, 500, 30);
}

TEST(LinkEncoderStore, OpensOnlyWhatIsNotKeptOrBeingOpened) {
    auto store = std::make_shared<LinkEncoderStore>();
    const auto a = small("libx264"), b = small("libx264", 25);

    auto first = store->take(a);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first.value().from, From::OpenedHere);
    first.value().next_pts = 7;
    store->keep(a, std::move(first.value()));

    auto other_rate = store->take(b);  // settings differ: the kept one stays
    ASSERT_TRUE(other_rate);
    EXPECT_EQ(other_rate.value().from, From::OpenedHere);
    EXPECT_EQ(store->opened(), 2);
    auto again = store->take(a);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().from, From::Kept);
    EXPECT_EQ(again.value().next_pts, 7);
    EXPECT_EQ(store->opened(), 2);

    // Handing back another replaces what is kept; the older is freed.
    store->keep(a, std::move(again.value()));
    store->keep(b, std::move(other_rate.value()));
    EXPECT_EQ(store->take(b).value().from, From::Kept);
    EXPECT_EQ(store->take(a).value().from, From::OpenedHere);
    EXPECT_EQ(store->opened(), 3);

    // Opened ahead once however often asked, and waited for by the taker.
    store->open_ahead(b);
    store->open_ahead(b);
    auto ahead = store->take(b);
    ASSERT_TRUE(ahead);
    EXPECT_EQ(ahead.value().from, From::OpenedAhead);
    EXPECT_EQ(store->opened(), 4);
}

TEST(LinkEncoderStore, AFailedOpenAheadIsTheTakersErrorWithoutASecondTry) {
    auto store = std::make_shared<LinkEncoderStore>();
    const auto bad = small("libx264", 30, 0);  // no width: the encoder refuses to open
    store->open_ahead(bad);
    auto taken = store->take(bad);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().full().rfind("Failed to open codec. (", 0), 0u) << taken.error().full();
    EXPECT_EQ(store->opened(), 1);
    // The failure answered that taker alone: the next take of the same settings tries again.
    EXPECT_FALSE(store->take(bad));
    EXPECT_EQ(store->opened(), 2);
    EXPECT_FALSE(store->take(small("no_such_encoder")));
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au, bool hevc) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(hevc ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F);
            i += 2;
        }
    return types;
}

bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

struct Clip {
    platform::Status status;
    std::vector<EncodedFrame> units;
};

// One clip through the encoded worker on the store; `stop_after` units closes the channel early.
Clip encode_clip(const std::shared_ptr<LinkEncoderStore>& store, const char* encoder, bool hevc,
                 std::optional<double> end, std::size_t stop_after = SIZE_MAX) {
    EncodedDecodeJob job;
    job.path = testing::media().av;
    job.encoder = encoder;
    job.hevc = hevc;
    job.width = 320;
    job.height = 240;
    job.bitrate_kbps = 1000;
    job.gop_size = 10;
    job.frame_rate = std::pair{30u, 1u};
    job.end_secs = end;
    job.encoders = store;
    job.frames = std::make_shared<EncodedFrameChannel>(kFrameChannelCapacity);
    job.audio = std::make_shared<PcmBlockChannel>(kAudioChannelCapacity);
    Clip clip;
    auto frames = job.frames;
    auto audio = job.audio;
    std::thread worker([&] { clip.status = run_encoded_decode(job); });
    std::thread listener([&] {
        while (audio->receive()) {}
    });
    while (auto u = frames->receive()) {
        clip.units.push_back(std::move(*u));
        if (clip.units.size() == stop_after) frames->close();
    }
    worker.join();
    listener.join();
    return clip;
}

TEST(LinkEncoderStore, AClipOnAKeptEncoderStartsWithAKeyFrameAFreshDecoderTakesAndKeepsTheGop) {
    struct Case {
        const char* encoder;
        bool hevc;
        AVCodecID decoder;
        int sps;  // the sequence parameter set's NAL type
    };
    for (auto c : {Case{"libx264", false, AV_CODEC_ID_H264, 7}, Case{"libx265", true, AV_CODEC_ID_HEVC, 33}}) {
        auto store = std::make_shared<LinkEncoderStore>();
        // A clip to its out marker (on the encoder opened ahead), then one whose receiver goes
        // away early, then a whole one: each on the same encoder, each starting with a key frame.
        for (auto [end, stop_after] : {std::pair<std::optional<double>, std::size_t>{0.5, SIZE_MAX}, {std::nullopt, 3}}) {
            Clip before = encode_clip(store, c.encoder, c.hevc, end, stop_after);
            ASSERT_TRUE(before.status.ok()) << c.encoder;
            ASSERT_FALSE(before.units.empty()) << c.encoder;
            const auto types = nal_types(before.units[0].access_unit, c.hevc);
            EXPECT_TRUE(has(types, c.sps) && (c.hevc ? has(types, 19) || has(types, 20) : has(types, 5))) << c.encoder;
        }
        Clip clip = encode_clip(store, c.encoder, c.hevc, std::nullopt);
        ASSERT_TRUE(clip.status.ok()) << c.encoder << ": " << clip.status.error().full();
        EXPECT_EQ(store->opened(), 1) << c.encoder;
        ASSERT_EQ(clip.units.size(), 60u) << c.encoder << ": one unit per picture, nothing of the clips before";

        // Key frames where a fresh stream has them: the first unit, then every gop_size.
        for (std::size_t i = 0; i < clip.units.size(); ++i) {
            const auto types = nal_types(clip.units[i].access_unit, c.hevc);
            const bool key = c.hevc ? has(types, 19) || has(types, 20) : has(types, 5);  // IDR
            EXPECT_EQ(key, i % 10 == 0) << c.encoder << " unit " << i << " types " << ::testing::PrintToString(types);
            if (i == 0) {
                EXPECT_TRUE(has(types, c.sps)) << c.encoder << ": no parameter sets before the first picture";
            }
        }

        std::vector<std::span<const std::uint8_t>> bytes;
        for (const auto& u : clip.units) bytes.emplace_back(u.access_unit);
        auto pictures = testing::decode_units(bytes, c.decoder, 320, 240);
        ASSERT_EQ(pictures.size(), 60u) << c.encoder << ": a receiver starting here misses pictures";
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const auto& want = *clip.units[i].raw_frame;
            double err = 0;
            for (std::size_t b = 0; b < 320 * 240; ++b) err += std::abs(int(pictures[i][b]) - int(want[b]));
            EXPECT_LT(err / (320 * 240), 4.0) << c.encoder << " picture " << i;
        }
    }
}

}  // namespace
}  // namespace ruze::playback
