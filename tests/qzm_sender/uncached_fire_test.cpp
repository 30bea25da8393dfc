// A fired audio clip that is not cached yet, on the real streaming decoder and cache: its first
// block carries the clip's first samples without waiting for the whole-clip decode, the move
// from the stream to the cache is sample-exact, and the next fire plays from the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "../playback/media.h"
#include "core/detached_threads.h"
#include "playback/audio_cache.h"
#include "qzm_sender/mixer.h"
#include "sender_fixture.h"

namespace {

using namespace qzs_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kMinuteFloats = 60 * 96000;

// A five-minute stereo AAC clip (a different tone on each side), made fast from lavfi, and
// ffmpeg's own decode of its first seconds.
class UncachedFire : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("ruze-uncached-fire-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        clip_ = (dir_ / "five_minutes.m4a").string();
        ruze::playback::testing::run_ffmpeg({"-f", "lavfi", "-i",
                                             "aevalsrc=0.4*sin(2*PI*440*t)+0.05|0.3*sin(2*PI*660*t)-0.05:s=48000:d=300",
                                             "-c:a", "aac", "-aac_coder", "fast", "-b:a", "96k", clip_});
        std::string bytes = ruze::playback::testing::run_ffmpeg(
            {"-i", clip_, "-t", "3", "-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"});
        reference_.resize(bytes.size() / 4);
        std::memcpy(reference_.data(), bytes.data(), reference_.size() * 4);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static inline fs::path dir_;
    static inline std::string clip_;
    static inline std::vector<float> reference_;
};

// The real sources, except that a stream's block is taken only once the whole block is ready, so
// that the blocks' content does not depend on how fast this machine decodes (a live mix plays
// silence instead; the test drives the blocks faster than real time).
class SteadySources : public MixSources {
public:
    explicit SteadySources(std::shared_ptr<ruze::playback::AudioCache> cache) : real_(cache_sources(std::move(cache))) {}
    int streams = 0;
    DecodedClip cached(const std::string& path) override { return real_->cached(path); }
    std::unique_ptr<SampleStream> stream(const std::string& path, std::uint64_t start, std::optional<double> duration,
                                         std::size_t capacity) override {
        ++streams;
        struct Steady : SampleStream {
            std::unique_ptr<SampleStream> inner;
            std::size_t take(float* out, std::size_t n) override {
                std::size_t done = 0;
                const auto give_up = std::chrono::steady_clock::now() + 30s;
                while (true) {
                    done += inner->take(out ? out + done : nullptr, n - done);
                    if (done == n || inner->finished() || std::chrono::steady_clock::now() > give_up) return done;
                    std::this_thread::sleep_for(1ms);
                }
            }
            bool finished() const override { return inner->finished(); }
        };
        auto s = std::make_unique<Steady>();
        s->inner = real_->stream(path, start, duration, capacity);
        return s;
    }

private:
    std::unique_ptr<MixSources> real_;
};

struct FireRig {
    std::shared_ptr<ruze::playback::AudioCache> cache = std::make_shared<ruze::playback::AudioCache>();
    SteadySources sources{cache};
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>(nullptr);
    Events events;
    std::unique_ptr<AudioMixer> mixer;
    TimePoint t = TimePoint{} + std::chrono::hours(1);

    FireRig() {
        link->udp = 1;
        MixerEnv env{link, [this](std::string_view n, std::string p) { events(n, std::move(p)); },
                     [](const std::string&) { return 1.0f; },
                     [](const std::string&) -> std::optional<bool> { return std::nullopt; }, &sources};
        mixer = std::make_unique<AudioMixer>(env, t);
    }
    void fire(const std::string& path) {
        PlayCmd p;
        p.path = path;
        p.clip_id = "bed";
        mixer->on_command(QzmCommand{p}, t);
    }
    // One block on the schedule; its samples.
    std::vector<float> block() {
        t = mixer->next_deadline(t);
        mixer->on_deadline(t);
        return link->of("audio").back().samples;
    }
};

void expect_same(const std::vector<float>& got, const std::vector<float>& want, std::size_t at, const char* what) {
    ASSERT_LE(at + got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[at + i]) << what << ", sample " << at + i;
}

TEST_F(UncachedFire, StreamsAtOnceJoinsTheCacheExactlyAndTheNextFireIsCached) {
    FireRig rig;
    // The whole-clip decode is held back: the first blocks can only come from the stream.
    std::promise<DecodedClip> held;
    ASSERT_TRUE(rig.cache->begin_pending(clip_, held.get_future().share()));
    rig.fire(clip_);
    ASSERT_EQ(rig.mixer->main_road(), AudioMixer::Road::Streaming);

    std::vector<std::vector<float>> played;
    for (int i = 0; i < 30; ++i) played.push_back(rig.block());
    EXPECT_EQ(rig.mixer->main_road(), AudioMixer::Road::Streaming);
    // The first block is the clip's first 1,600 frames as ffmpeg decodes them.
    ASSERT_GE(reference_.size(), kBlockFloats);
    for (std::size_t i = 0; i < kBlockFloats; ++i) ASSERT_NEAR(played[0][i], reference_[i], 1e-5) << i;

    // The whole-clip decode lands in the cache; the next block already reads from it.
    auto whole = ruze::playback::decode_audio_in_process(clip_);
    ASSERT_TRUE(whole.ok()) << whole.error().full();
    EXPECT_NEAR(double(whole.value().size()), 5.0 * kMinuteFloats, 96000.0);
    rig.cache->end_pending(clip_);
    ruze::playback::audio_cache_insert(*rig.cache, clip_,
                                       std::make_shared<const std::vector<float>>(std::move(whole.value())));
    held.set_value(nullptr);
    for (int i = 0; i < 30; ++i) played.push_back(rig.block());
    EXPECT_EQ(rig.mixer->main_road(), AudioMixer::Road::Cached);

    // Stream and cache joined without a sample repeated or skipped.
    auto cached = ruze::playback::audio_cache_get(*rig.cache, clip_);
    for (std::size_t j = 0; j < played.size(); ++j) expect_same(played[j], *cached, j * kBlockFloats, "played");
    EXPECT_TRUE(rig.events.payloads("qzm-clip-ended").empty());

    // A second fire plays from the cache at once, from the first sample.
    const int streams = rig.sources.streams;
    rig.fire(clip_);
    EXPECT_EQ(rig.mixer->main_road(), AudioMixer::Road::Cached);
    EXPECT_EQ(rig.sources.streams, streams);
    expect_same(rig.block(), *cached, 0, "second fire");

    rig.mixer.reset();
    EXPECT_TRUE(rig.cache->stop_workers(10s));
}

TEST_F(UncachedFire, TheBackgroundDecodeTakesOverWhereverTheStreamIs) {
    FireRig rig;
    rig.fire(clip_);
    std::vector<std::vector<float>> played;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (rig.mixer->main_road() == AudioMixer::Road::Streaming && std::chrono::steady_clock::now() < give_up)
        played.push_back(rig.block());
    ASSERT_EQ(rig.mixer->main_road(), AudioMixer::Road::Cached);
    for (int i = 0; i < 10; ++i) played.push_back(rig.block());
    auto cached = ruze::playback::audio_cache_get(*rig.cache, clip_);
    ASSERT_NE(cached, nullptr);
    EXPECT_NEAR(double(cached->size()), 5.0 * kMinuteFloats, 96000.0);
    for (std::size_t j = 0; j < played.size(); ++j) expect_same(played[j], *cached, j * kBlockFloats, "played");
    EXPECT_EQ(rig.sources.streams, 1);
    EXPECT_FALSE(rig.cache->is_pending(clip_));
    rig.mixer.reset();
    EXPECT_TRUE(rig.cache->stop_workers(10s));
}

// The scheduling of a thread of this process named `name` (policy, nice), once one runs and its
// scheduling is no longer `passing` (a thread names itself before it sets its scheduling, and
// may start with its starter's): none when it is still that after a minute.
std::optional<std::pair<long, long>> scheduling_of(const std::string& name, long passing) {
    for (const auto give_up = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < give_up;
         std::this_thread::sleep_for(5ms)) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(e.path() / "comm");
            std::string got;
            std::getline(comm, got);
            if (got != name) continue;
            std::ifstream in(e.path() / "stat");
            std::string stat;
            std::getline(in, stat);
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            // After the name: nice is field 19, policy field 41 (counted from 1, state is 3).
            if (f.size() > 38 && std::stol(f[38]) != passing) return std::pair{std::stol(f[38]), std::stol(f[16])};
        }
    }
    return std::nullopt;
}

// The mixer runs real-time and starts the stream's decoder: the decoder must not keep its
// real-time scheduling (at the mixer's own priority it would hold the mixer off its core for as
// long as it decodes without blocking), but runs raised by nice alone, as the link's decoders do.
TEST_F(UncachedFire, TheStreamsDecoderDoesNotTakeTheMixersRealTimePriority) {
    auto cache = std::make_shared<ruze::playback::AudioCache>();
    auto sources = cache_sources(cache);
    std::promise<void> release;
    std::promise<bool> raised;
    std::thread mixer([&] {
        sched_param p{};
        p.sched_priority = 10;
        raised.set_value(pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0);
        auto stream = sources->stream(clip_, 0, std::nullopt, 2);  // holds the decoder, blocked on its sends
        release.get_future().wait();
    });
    const bool real_time = raised.get_future().get();
    // It starts with the mixer's SCHED_FIFO and must leave it, however long the start takes.
    const auto scheduling = real_time ? scheduling_of("audio stream", SCHED_FIFO) : std::nullopt;
    release.set_value();
    mixer.join();
    EXPECT_TRUE(cache->stop_workers(10s));
    // The decoder may not have started when the stream let go: it must end before the process.
    EXPECT_TRUE(ruze::core::wait_detached_threads(std::chrono::steady_clock::now() + 60s).empty());
    if (!real_time) GTEST_SKIP() << "real-time scheduling is not allowed here";
    ASSERT_TRUE(scheduling.has_value());
    EXPECT_EQ(scheduling->first, SCHED_OTHER);
    EXPECT_LE(scheduling->second, 0);
}

}  // namespace
