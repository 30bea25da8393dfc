// The streaming audio decoder's three roads on real files: which start takes which road, what
// is sent from the start on, what the cache holds afterwards, and a consumer that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media.h"
#include "playback/audio_stream.h"

namespace ruze::playback {
namespace {

using testing::media;

struct Streamed {
    AudioRoad road{};
    std::vector<std::vector<float>> blocks;
    bool ended = false;
    std::vector<float> all() const {
        std::vector<float> out;
        for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

Streamed stream(const std::string& path, const std::shared_ptr<AudioCache>& cache, std::uint64_t start,
                std::optional<double> length = std::nullopt, std::size_t stop_after = SIZE_MAX) {
    auto ch = std::make_shared<AudioStreamChannel>(stop_after == SIZE_MAX ? 8 : 1);
    Streamed s;
    std::thread t([&] { s.road = stream_audio(path, cache, ch, start, length); });
    while (auto item = ch->receive()) {
        if (item->end) {
            s.ended = true;
            continue;
        }
        EXPECT_FALSE(item->block.empty());
        s.blocks.push_back(std::move(item->block));
        if (s.blocks.size() == stop_after) ch->close();
    }
    t.join();
    return s;
}

// The clip the stream's background decode leaves in the cache (bounded wait).
DecodedClip cached_when_done(AudioCache& cache, const std::string& path) {
    for (int i = 0; i < 6000 && (cache.is_pending(path) || !audio_cache_get(cache, path)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return audio_cache_get(cache, path);
}

std::vector<float> tail(const std::vector<float>& v, std::size_t from) {
    return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())), v.end());
}

TEST(StreamAudio, InProcessRoadSendsFromTheStartAndABackgroundDecodeCachesTheClip) {
    // 48 kHz: blocks of 8,192 samples; a start of 48,000 cuts the sixth block.
    auto cache = std::make_shared<AudioCache>();
    auto whole = decode_audio_in_process(media().mono).value();
    auto half = stream(media().mono, cache, 48000);
    EXPECT_EQ(half.road, AudioRoad::InProcess);
    EXPECT_TRUE(half.ended);
    ASSERT_FALSE(half.blocks.empty());
    EXPECT_EQ(half.blocks[0].size(), 8192u - (48000 - 5 * 8192));
    EXPECT_EQ(half.blocks[1].size(), 8192u);
    EXPECT_EQ(half.all(), tail(whole, 48000));
    auto cached = cached_when_done(*cache, media().mono);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*cached, whole);

    // 44.1 kHz from the first sample: exactly the whole-clip decode, block joins included.
    auto fresh = std::make_shared<AudioCache>();
    auto from0 = stream(media().rate44, fresh, 0);
    EXPECT_EQ(from0.road, AudioRoad::InProcess);
    EXPECT_EQ(from0.all(), decode_audio_in_process(media().rate44).value());
    ASSERT_NE(cached_when_done(*fresh, media().rate44), nullptr);
    EXPECT_EQ(*audio_cache_get(*fresh, media().rate44), from0.all());
    // Exactly 1.0 s still decodes in process.
    EXPECT_EQ(stream(media().rate44, fresh, 96000).road, AudioRoad::InProcess);
}

TEST(StreamAudio, SeekRoadAfterOneSecondThenABackgroundDecodeFillsTheCache) {
    auto cache = std::make_shared<AudioCache>();
    auto s = stream(media().rate44, cache, 96002);
    EXPECT_EQ(s.road, AudioRoad::Seek);
    EXPECT_TRUE(s.ended);
    ASSERT_GE(s.blocks.size(), 2u);
    EXPECT_EQ(s.blocks[0].size(), 9600u);
    EXPECT_NEAR(static_cast<double>(s.all().size()), 1.5 * 96000, 200);
    // The background decode fills the cache; wait for it (bounded).
    for (int i = 0; i < 2400 && !audio_cache_get(*cache, media().rate44); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(audio_cache_get(*cache, media().rate44), nullptr);
    EXPECT_FALSE(cache->is_pending(media().rate44));

    // A length asks the tool for length + 0.5 s.
    auto bounded = stream(media().rate44, std::make_shared<AudioCache>(), 96002, 0.25);
    EXPECT_NEAR(static_cast<double>(bounded.all().size()), 0.75 * 96000, 200);

    // A path already being decoded in the background gets no second decode.
    auto busy = std::make_shared<AudioCache>();
    std::promise<DecodedClip> never;
    auto marker = never.get_future().share();
    ASSERT_TRUE(busy->begin_pending(media().rate44, marker));
    stream(media().rate44, busy, 96002, 0.1);
    EXPECT_TRUE(busy->is_pending(media().rate44));
    EXPECT_FALSE(start_background_decode(busy, media().rate44));
    never.set_value(nullptr);
    busy->end_pending(media().rate44);
}

TEST(StreamAudio, ToolRoadWhenTheFileDefeatsTheInProcessDecoder) {
    auto cache = std::make_shared<AudioCache>();
    auto s = stream(media().video_first, cache, 48000);
    EXPECT_EQ(s.road, AudioRoad::Tool);
    EXPECT_TRUE(s.ended);
    auto cached = audio_cache_get(*cache, media().video_first);
    ASSERT_NE(cached, nullptr);
    EXPECT_NEAR(static_cast<double>(cached->size()), 96000.0, 2400.0);
    EXPECT_EQ(s.all(), tail(*cached, 48000));

    // Nothing decodes at all: an empty clip is stored and only the end marker is sent.
    auto e = stream(media().empty, cache, 0);
    EXPECT_EQ(e.road, AudioRoad::Tool);
    EXPECT_TRUE(e.ended);
    EXPECT_TRUE(e.blocks.empty());
    ASSERT_NE(audio_cache_get(*cache, media().empty), nullptr);
    EXPECT_TRUE(audio_cache_get(*cache, media().empty)->empty());
}

TEST(StreamAudio, AConsumerThatGoesAwayStopsTheStream) {
    // In process: the stream stops and starts no tool; the background decode it started after
    // its first block still leaves the clip cached for the next fire.
    auto cache = std::make_shared<AudioCache>();
    auto s = stream(media().rate44, cache, 0, std::nullopt, 1);
    EXPECT_EQ(s.road, AudioRoad::Cancelled);
    ASSERT_NE(cached_when_done(*cache, media().rate44), nullptr);
    EXPECT_EQ(*audio_cache_get(*cache, media().rate44), decode_audio_in_process(media().rate44).value());

    // On the tool road the tool is stopped and the cache is left alone.
    auto tool = std::make_shared<AudioCache>();
    auto t = stream(media().video_first, tool, 0, std::nullopt, 1);
    EXPECT_EQ(t.road, AudioRoad::Tool);
    EXPECT_EQ(audio_cache_get(*tool, media().video_first), nullptr);
    EXPECT_EQ(tool->workers(), 0u);
}

}  // namespace
}  // namespace ruze::playback
