// The chunk feeder: exact 3,200-float chunks in order, the zero-padded tail, and a reader that
// goes away.
#include <gtest/gtest.h>

#include <numeric>

#include "qzm_sender/audio_feeder.h"

namespace {

using namespace ruze::qzm_sender;

// Feeds pieces of the given sizes (samples numbered 1, 2, 3, ...) and collects the chunks.
std::vector<AudioChunk> feed(const std::vector<std::size_t>& sizes, std::size_t reader_takes = SIZE_MAX) {
    std::vector<std::vector<float>> pieces;
    float next = 1;
    for (std::size_t n : sizes) {
        std::vector<float> p(n);
        for (auto& v : p) v = next++;
        pieces.push_back(std::move(p));
    }
    std::size_t i = 0;
    std::vector<AudioChunk> got;
    run_qzm_audio_feeder(
        [&]() -> std::optional<std::vector<float>> {
            if (i == pieces.size()) return std::nullopt;
            return pieces[i++];
        },
        [&](AudioChunk c) {
            if (got.size() == reader_takes) return false;
            got.push_back(std::move(c));
            return true;
        });
    return got;
}

TEST(AudioFeeder, CutsPiecesIntoWholeChunksAndPadsTheTail) {
    struct Case {
        const char* what;
        std::vector<std::size_t> pieces;
        std::size_t chunks;
        std::size_t last_real;  // samples of the last chunk that are input, the rest zeros
    } cases[] = {
        {"pieces of 1,024", {1024, 1024, 1024, 1024}, 2, 896},
        {"one piece of 10,000", {10000}, 4, 400},
        {"3,201 in all", {3201}, 2, 1},
        {"exactly 6,400", {3000, 3400}, 2, 3200},
        {"nothing", {}, 0, 0},
        {"empty pieces", {0, 0, 3200, 0}, 1, 3200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = feed(c.pieces);
        ASSERT_EQ(got.size(), c.chunks);
        float expect = 1;
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].size(), kChunkFloats);
            std::size_t real = k + 1 == got.size() ? c.last_real : kChunkFloats;
            for (std::size_t i = 0; i < kChunkFloats; ++i) ASSERT_EQ(got[k][i], i < real ? expect++ : 0.0f) << k << "/" << i;
        }
    }
}

TEST(AudioFeeder, FirstChunkLeavesWithTheFourthPieceOf1024) {
    ChunkAccumulator acc;
    std::vector<float> piece(1024, 0.5f);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(acc.push(piece).empty());
    EXPECT_EQ(acc.push(piece).size(), 1u);
    EXPECT_EQ(acc.pending(), 896u);
}

TEST(AudioFeeder, ReaderThatGoesAwayEndsTheFeederWithoutTheRest) {
    // Three chunks are ready at once, the reader takes one: the feeder stops, no padded tail.
    EXPECT_EQ(feed({10000}, 1).size(), 1u);
}

}  // namespace
