// The decoded-audio cache and the whole-clip decoder on real files: channels, rate conversion,
// the tool fallback, hits, the byte budget and its eviction, readers on several threads, and the
// non-blocking request a pacing thread makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "media.h"
#include "playback/audio_cache.h"

namespace ruze::playback {
namespace {

using testing::media;

float max_step(const std::vector<float>& s, std::size_t from, std::size_t to, int channel) {
    float worst = 0;
    for (std::size_t f = from + 1; f < to; ++f)
        worst = std::max(worst, std::abs(s[2 * f + channel] - s[2 * (f - 1) + channel]));
    return worst;
}

TEST(DecodeAudioFile, ChannelsAreTakenNotMixed) {
    auto mono = decode_audio_file(media().mono);
    ASSERT_TRUE(mono.ok()) << mono.error().full();
    ASSERT_EQ(mono.value().size(), 2u * 48000);
    for (std::size_t f = 0; f < 48000; ++f) ASSERT_EQ(mono.value()[2 * f], mono.value()[2 * f + 1]);
    EXPECT_NEAR(mono.value()[2 * 12], 0.5f * std::sin(2 * M_PI * 1000 * 12 / 48000.0), 1e-4);

    for (const auto& path : {media().six, media().quad}) {
        auto r = decode_audio_file(path);
        ASSERT_TRUE(r.ok()) << r.error().full();
        ASSERT_EQ(r.value().size(), 2u * 48000) << path;
        EXPECT_NEAR(r.value()[1000], 0.1f, 1e-6) << path;
        EXPECT_NEAR(r.value()[1001], 0.2f, 1e-6) << path;
    }
}

TEST(DecodeAudioFile, Resamples441WithoutClicksAndKeepsTheFill) {
    auto r = decode_audio_file(media().rate44);
    ASSERT_TRUE(r.ok()) << r.error().full();
    const auto& s = r.value();
    const std::size_t frames_in = 110250;  // 2.5 s at 44.1 kHz
    const std::size_t padded = (frames_in + 4095) / 4096 * 4096;
    const double want = padded * 48000.0 / 44100.0;
    EXPECT_NEAR(static_cast<double>(s.size() / 2), want, 2.0);
    // Level: a 0.5 sine has an RMS of 0.354 over whole periods.
    double sum = 0;
    const std::size_t a = 24000, b = 24000 + 4800 * 10;
    for (std::size_t f = a; f < b; ++f) sum += double(s[2 * f]) * s[2 * f];
    EXPECT_NEAR(std::sqrt(sum / (b - a)), 0.5 / std::sqrt(2.0), 0.005);
    // No clicks where the 4,096-frame input blocks meet: a 440 Hz sine of 0.5 moves at most
    // 0.0288 per output sample.
    EXPECT_LT(max_step(s, 0, frames_in * 48000 / 44100 - 100, 0), 0.031f);
    EXPECT_LT(max_step(s, 0, frames_in * 48000 / 44100 - 100, 1), 0.031f);
    // No start-up delay: the output starts with the sine's first samples.
    EXPECT_NEAR(s[2 * 10], 0.5f * std::sin(2 * M_PI * 440 * 10 / 48000.0), 2e-3);
}

TEST(DecodeAudioFile, FallsBackToTheToolAndReportsItsEmptyOutput) {
    // The first track is video: the tool decodes the file's audio.
    auto v = decode_audio_file(media().video_first);
    ASSERT_TRUE(v.ok()) << v.error().full();
    EXPECT_NEAR(static_cast<double>(v.value().size() / 2), 48000.0, 1200.0);
    EXPECT_FALSE(decode_audio_in_process(media().video_first).ok());

    auto e = decode_audio_file(media().empty);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().full(), "ffmpeg produced no output for " + media().empty);
    auto m = decode_audio_in_process(media().missing);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().full().rfind("open " + media().missing + ": ", 0), 0u);

    AudioCache cache;
    EXPECT_EQ(get_or_decode_audio(cache, media().empty), nullptr);
    EXPECT_EQ(cache.entries(), 0u);
}

TEST(AudioCache, HitsShareOneClipAndPathTextsAreKeys) {
    AudioCache cache;
    EXPECT_EQ(audio_cache_get(cache, media().mono), nullptr);
    auto first = get_or_decode_audio(cache, media().mono);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(get_or_decode_audio(cache, media().mono), first);
    EXPECT_EQ(audio_cache_get(cache, media().mono), first);
    const std::string other = media().dir.string() + "/./mono.wav";
    auto second = get_or_decode_audio(cache, other);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(cache.bytes(), 2 * first->size() * sizeof(float));
}

DecodedClip clip_of(std::size_t floats, float value) {
    return std::make_shared<const std::vector<float>>(floats, value);
}

TEST(AudioCache, EvictsTheLeastRecentlyUsedButNeverAHeldEntry) {
    AudioCache cache(3 * 1000 * sizeof(float));
    audio_cache_insert(cache, "a", clip_of(1000, 1));
    audio_cache_insert(cache, "b", clip_of(1000, 2));
    audio_cache_insert(cache, "c", clip_of(1000, 3));
    ASSERT_NE(audio_cache_get(cache, "a"), nullptr);  // b is now the oldest
    audio_cache_insert(cache, "d", clip_of(1000, 4));
    EXPECT_EQ(audio_cache_get(cache, "b"), nullptr);
    EXPECT_NE(audio_cache_get(cache, "a"), nullptr);
    EXPECT_EQ(cache.entries(), 3u);

    // A reader holds c (the oldest now): the next insert passes over it.
    DecodedClip held = audio_cache_get(cache, "c");
    audio_cache_get(cache, "a");
    audio_cache_get(cache, "d");
    audio_cache_insert(cache, "e", clip_of(1000, 5));
    EXPECT_EQ(audio_cache_get(cache, "c"), held);
    EXPECT_EQ(audio_cache_get(cache, "a"), nullptr);
    EXPECT_LE(cache.bytes(), cache.budget());

    // Everything held: the cache goes over budget rather than drop a clip in use.
    auto d = audio_cache_get(cache, "d"), e = audio_cache_get(cache, "e"), c = audio_cache_get(cache, "c");
    audio_cache_insert(cache, "f", clip_of(1000, 6));
    EXPECT_EQ(cache.entries(), 4u);
    held.reset();
    c.reset();
    audio_cache_insert(cache, "f", clip_of(1000, 7));  // replacing an entry also evicts
    EXPECT_EQ(cache.entries(), 3u);
    EXPECT_EQ(audio_cache_get(cache, "c"), nullptr);
}

// A clip over the per-clip bound is never kept, and a decode behind a stream stops at the bound
// (the stream plays the clip anyway); a requester that needs the whole clip still gets it.
TEST(AudioCache, AClipOverThePerClipBoundIsNotKept) {
    const std::size_t bound = 48000 * 2 * sizeof(float);  // 1 s of audio
    auto cache = std::make_shared<AudioCache>(16 * bound, bound);
    audio_cache_insert(*cache, "short", clip_of(1000, 1));
    audio_cache_insert(*cache, "long", clip_of(48000 * 2 + 2, 2));
    EXPECT_NE(audio_cache_get(*cache, "short"), nullptr);
    EXPECT_EQ(audio_cache_get(*cache, "long"), nullptr);

    // 2.5 s at 44.1 kHz: over the bound by its declared length, so nothing is decoded.
    auto bounded = decode_audio_file(media().rate44, nullptr, cache->clip_bound_floats());
    ASSERT_FALSE(bounded.ok());
    EXPECT_EQ(bounded.error().message, kLongerThanCacheKeeps);
    ASSERT_TRUE(start_background_decode(cache, media().rate44, true));
    auto ended = cache->pending_result(media().rate44);
    if (ended.valid()) {
        EXPECT_EQ(ended.get(), nullptr);
    }
    EXPECT_EQ(audio_cache_get(*cache, media().rate44), nullptr);
    EXPECT_TRUE(cache->stop_workers(std::chrono::seconds(30)));

    auto whole = std::make_shared<AudioCache>(16 * bound, bound);
    DecodedClip got = request_audio(whole, media().rate44).get();
    ASSERT_NE(got, nullptr);
    EXPECT_GT(got->size(), cache->clip_bound_floats());
    EXPECT_EQ(audio_cache_get(*whole, media().rate44), nullptr);
    EXPECT_TRUE(whole->stop_workers(std::chrono::seconds(30)));
}

TEST(AudioCache, ReadersOnSeveralThreadsWhileEntriesAreEvicted) {
    AudioCache cache(8 * 4800 * sizeof(float));
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                const std::string key = "k" + std::to_string((i + t) % 20);
                if (auto c = audio_cache_get(cache, key)) {
                    const float v = (*c)[0];
                    for (float s : *c)
                        if (s != v) bad = true;
                } else {
                    audio_cache_insert(cache, key, clip_of(4800, float(i)));
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad);
    EXPECT_LE(cache.bytes(), cache.budget());
}

TEST(AudioCache, RequestReturnsAtOnceAndDeliversWhenDecoded) {
    // A FIFO: opening it blocks the decode until the test writes, so a request that waited for
    // the decode could not return.
    const std::string fifo = media().dir.string() + "/slow-" + std::to_string(::getpid()) + ".wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto cache = std::make_shared<AudioCache>();
    auto first = request_audio(cache, fifo);
    auto again = request_audio(cache, fifo);
    EXPECT_TRUE(cache->is_pending(fifo));
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    {
        std::ofstream(fifo, std::ios::binary) << testing::read_bytes(media().mono);
    }
    ASSERT_EQ(first.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(again.get(), first.get());  // one decode served both
    EXPECT_EQ(first.get()->size(), 2u * 48000);
    EXPECT_EQ(audio_cache_get(*cache, fifo), first.get());
    EXPECT_FALSE(cache->is_pending(fifo));
    // A hit is ready at once.
    EXPECT_EQ(request_audio(cache, fifo).wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace ruze::playback
