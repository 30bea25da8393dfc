// The NDI clip run on passes the test scripts (what is decoded, and when), under a clock that
// never waits: the picture on the output while a clip opens, a loop's next pass decoded ahead,
// and the sound of each picture going out with it when either side stalls. Pictures carry
// their index in the red channel; chunk j holds the constant (j + 1) / 1024.
#include <condition_variable>
#include <numeric>

#include "ndi_test_support.h"
#include "output/ndi_worker.h"

namespace ruze::output {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::uint32_t kReaderW = 64, kReaderH = 36;
constexpr double kFps = 25.0;
constexpr int kRedBase = 10;  // so that no picture is black

fs::path g_reader_dir;
fs::path g_reader_log;

// One pass's pictures and chunks, handed to the run as far as the test lets them (each side on
// a thread of its own, as the decoder does); its channels close after the last item when
// ends_after_last() was called. A whole pass has everything queued and its channels closed
// before the run sees it.
class ScriptedPass {
public:
    enum Kind { Fed, Whole };
    ScriptedPass(std::vector<TimedPicture> pictures, std::vector<TimedChunk> chunks, bool open, Kind kind = Fed)
        : pass_(std::make_unique<ClipPass>()), pictures_(std::move(pictures)), chunks_(std::move(chunks)) {
        if (kind == Whole) {
            pass_->pictures = std::make_shared<PictureChannel>(pictures_.size() + 1);
            pass_->chunks = std::make_shared<ChunkChannel>(chunks_.size() + 1);
            for (auto& p : pictures_) (void)pass_->pictures->send(std::move(p));
            for (auto& c : chunks_) (void)pass_->chunks->send(std::move(c));
            pass_->pictures->close();
            pass_->chunks->close();
            pictures_.clear();
            chunks_.clear();
        }
        channels_ = {pass_->pictures, pass_->chunks, pass_->opening};
        if (open) this->open();
        feeders_.emplace_back([this] { feed(pictures_, *channels_.pictures, picture_gate_, pictures_fed_); });
        feeders_.emplace_back([this] { feed(chunks_, *channels_.chunks, chunk_gate_, chunks_fed_); });
    }
    ~ScriptedPass() {
        channels_.pictures->close();
        channels_.chunks->close();
        {
            std::lock_guard lock(m_);
            gone_ = true;
        }
        cv_.notify_all();
        for (auto& t : feeders_) t.join();
    }
    void open() { channels_.opening->open({25, 1}); }
    void allow(std::size_t pictures, std::size_t chunks) {
        {
            std::lock_guard lock(m_);
            picture_gate_ = pictures;
            chunk_gate_ = chunks;
        }
        cv_.notify_all();
    }
    std::size_t queued_pictures() const { return channels_.pictures->size(); }
    // Chunks handed to the run so far (decoded, as the run sees it).
    std::size_t chunks_fed() const { return chunks_fed_.load(); }
    void ends_after_last() { ends_ = true; }
    std::unique_ptr<ClipPass> take() { return std::move(pass_); }

private:
    struct Channels {
        std::shared_ptr<PictureChannel> pictures;
        std::shared_ptr<ChunkChannel> chunks;
        std::shared_ptr<PassOpening> opening;
    };
    template <class T>
    void feed(std::vector<T>& items, core::BoundedChannel<T>& out, std::size_t& gate, std::atomic<std::size_t>& fed) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return gone_ || i < gate; });
            if (gone_) return;
            lock.unlock();
            if (out.send(std::move(items[i]))) return;
            ++fed;
        }
        if (ends_) out.close();
    }

    std::unique_ptr<ClipPass> pass_;
    Channels channels_;
    std::vector<TimedPicture> pictures_;
    std::vector<TimedChunk> chunks_;
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t picture_gate_ = SIZE_MAX;
    std::size_t chunk_gate_ = SIZE_MAX;
    bool gone_ = false;
    std::atomic<bool> ends_{false};
    std::atomic<std::size_t> pictures_fed_{0}, chunks_fed_{0};
    std::vector<std::thread> feeders_;
};

std::vector<TimedPicture> pictures(int first, int count, int red_base = 0) {
    std::vector<TimedPicture> out;
    for (int k = first; k < first + count; ++k) {
        TimedPicture p;
        p.t = k / kFps;
        p.pixels = Pixels(std::size_t(kReaderW) * kReaderH * 4);
        for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
            p.pixels[i + 2] = static_cast<std::uint8_t>(kRedBase + red_base + k);
            p.pixels[i + 3] = 255;
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<TimedChunk> chunks(int count) {
    std::vector<TimedChunk> out;
    for (int j = 0; j < count; ++j) out.push_back({j * kChunkSeconds, AudioChunk(kChunkSamples, (j + 1) / 1024.0f)});
    return out;
}

int chunk_index(const json& audio) { return static_cast<int>(std::lround(audio["planes"][0]["mean"].get<double>() * 1024)) - 1; }
bool is_clip_picture(const json& c) { return c["call"] == "video" && c["n"] == 25; }
// The picture's index within its script (plus the script's base).
int red(const json& c) { return c["center"][2].get<int>() - kRedBase; }

class ReaderTest : public ::testing::Test, public WorkerHarness {
public:
    ReaderTest() : WorkerHarness(g_reader_log, "Ruze Reader", kReaderW, kReaderH) {}
    static void SetUpTestSuite() {
        g_reader_dir = unique_temp_dir("output-reader");
        g_reader_log = use_test_runtime(g_reader_dir);
    }
    static void TearDownTestSuite() { fs::remove_all(g_reader_dir); }

protected:
    void SetUp() override {
        log.clear();
        config.start_pass = [this](const ClipPassSpec& spec) {
            std::lock_guard lock(m_);
            specs_.push_back(spec);
            starts_.push_back(log.all().size());
            auto pass = next_ < scripts_.size() ? scripts_[next_++]->take() : std::make_unique<ClipPass>();
            handed_.push_back(pass->pictures);  // a pass that never opens when no script is left
            return pass;
        };
    }
    void TearDown() override { stop_worker(); }
    ScriptedPass& script(std::vector<TimedPicture> p, std::vector<TimedChunk> c, bool open = true,
                         ScriptedPass::Kind kind = ScriptedPass::Fed) {
        std::lock_guard lock(m_);
        scripts_.push_back(std::make_unique<ScriptedPass>(std::move(p), std::move(c), open, kind));
        return *scripts_.back();
    }
    void start() { start_worker(std::make_unique<JumpingSource>(channel)); }
    void fire(double start, bool loop = false) {
        NdiCommand::Play p;
        p.path = "scripted.mov";
        p.clip_id = "clip";
        p.start_secs = start;
        p.loop_mode = loop;
        send({p});
    }
    std::size_t passes_started() {
        std::lock_guard lock(m_);
        return specs_.size();
    }
    std::vector<ClipPassSpec> specs() {
        std::lock_guard lock(m_);
        return specs_;
    }
    // Where the log stood when pass i was started.
    std::size_t log_at_start(std::size_t i) {
        std::lock_guard lock(m_);
        return starts_.at(i);
    }
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return pred();
    }
    // Every pass handed to the runs has been dropped by them.
    bool all_passes_dropped() {
        std::lock_guard lock(m_);
        for (auto& p : handed_)
            if (!p->closed()) return false;
        return true;
    }
    std::size_t clip_pictures() {
        std::size_t n = 0;
        for (auto& c : log.all()) n += is_clip_picture(c);
        return n;
    }

private:
    std::mutex m_;
    std::vector<std::unique_ptr<ScriptedPass>> scripts_;
    std::size_t next_ = 0;
    std::vector<ClipPassSpec> specs_;
    std::vector<std::size_t> starts_;
    std::vector<std::shared_ptr<PictureChannel>> handed_;
};

TEST_F(ReaderTest, WhileTheNextClipOpensThePictureOnTheOutputKeepsGoingOut) {
    auto& a = script(pictures(0, 50), chunks(60));
    a.allow(5, 60);  // then a stall: the run keeps showing picture 4
    auto& b = script(pictures(0, 10, 100), chunks(12), false, ScriptedPass::Whole);
    start();
    fire(0.0);
    ASSERT_TRUE(wait([&] { return clip_pictures() >= 8; }));
    fire(0.0);
    ASSERT_TRUE(wait([&] { return passes_started() == 2; }));
    const std::size_t b_started = log_at_start(1);
    ASSERT_TRUE(wait([&] { return log.all().size() >= b_started + 6; }));
    b.open();
    ASSERT_TRUE(wait([&] { return !host.payloads("ndi-clip-ended").empty(); }));
    EXPECT_TRUE(all_passes_dropped());  // A's too, though it never ended by itself

    // From A's first picture to B's, every picture out is one of A's, then A's last again:
    // never black, never a gap in the sequence.
    auto calls = log.all();
    std::vector<int> reds;
    std::string last_sum;
    std::size_t held_after_b = 0;
    bool in_a = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const json& c = calls[i];
        if (c["call"] != "video") continue;
        if (!in_a) {
            in_a = is_clip_picture(c);
            if (!in_a) continue;
        }
        if (red(c) >= 100) break;  // B's first picture
        EXPECT_EQ(c["black"], false) << i;
        EXPECT_EQ(c["n"], 25);
        reds.push_back(red(c));
        if (i >= b_started) {
            EXPECT_EQ(c["sum"], last_sum) << i;
            ++held_after_b;
        }
        last_sum = c["sum"];
    }
    ASSERT_GE(reds.size(), 5u);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(reds[k], k);
    for (std::size_t i = 5; i < reds.size(); ++i) EXPECT_EQ(reds[i], 4);
    EXPECT_GE(held_after_b, 5u);
    // B then plays all of its pictures in order.
    std::vector<int> b_reds;
    for (auto& c : calls)
        if (is_clip_picture(c) && red(c) >= 100) b_reds.push_back(red(c) - 100);
    ASSERT_GE(b_reds.size(), 10u);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(b_reds[k], k);
}

TEST_F(ReaderTest, ALoopRestartsOnThePassDecodedAheadFromItsInPoint) {
    // Whole passes: each pass's end and the next one's readiness never race with the run.
    script(pictures(10, 5), chunks(0), true, ScriptedPass::Whole);
    for (int i = 0; i < 2; ++i) script(pictures(0, 5), chunks(0), true, ScriptedPass::Whole);
    start();
    fire(0.4, true);
    // The loop start is decoded ahead once the clip's first picture is out; each pass then
    // starts the next one's.
    ASSERT_TRUE(wait([&] { return passes_started() >= 3 && clip_pictures() >= 12; }));
    send({NdiCommand::Stop{}});
    ASSERT_TRUE(wait([&] { return all_passes_dropped(); }));  // the one decoded ahead too

    const auto s = specs();
    EXPECT_DOUBLE_EQ(s[0].start_secs, 0.4);
    EXPECT_DOUBLE_EQ(s[1].start_secs, 0.0);  // the in point
    EXPECT_DOUBLE_EQ(s[2].start_secs, 0.0);
    // The pass ends and the next one's first picture follows with nothing in between.
    auto calls = log.all();
    std::vector<int> seq;
    bool started = false;
    for (auto& c : calls) {
        if (c["call"] != "video") continue;
        started = started || is_clip_picture(c);
        if (started && is_clip_picture(c)) seq.push_back(red(c));
        if (seq.size() == 12) break;
    }
    const std::vector<int> expected{10, 11, 12, 13, 14, 0, 1, 2, 3, 4, 0, 1};
    EXPECT_EQ(seq, expected);
    // Each pass that a restart plays was started while the pass before it still played.
    auto index_of = [&](int r, std::size_t from) {
        std::size_t i = from;
        while (i < calls.size() && !(is_clip_picture(calls[i]) && red(calls[i]) == r)) ++i;
        return i;
    };
    const std::size_t end_of_first = index_of(14, 0), end_of_second = index_of(4, end_of_first);
    EXPECT_LT(log_at_start(1), end_of_first);
    EXPECT_LT(log_at_start(2), end_of_second);
}

// For every chunk the runtime got: the latest picture before it is a clip picture that had
// not gone out before (not a repeat), and the chunk starts before the following picture's time
// and, once the sound has started, ends after this one's. The chunks that start the sound may
// come after a later picture: the first picture does not wait for them, and when they are
// decoded after the next picture has gone too, they follow it. Answers the chunks in the order
// sent.
std::vector<int> expect_sound_with_its_picture(const std::vector<json>& calls) {
    std::vector<int> distinct;  // clip pictures in order, repeats left out
    for (auto& c : calls)
        if (is_clip_picture(c) && (distinct.empty() || distinct.back() != red(c))) distinct.push_back(red(c));
    std::vector<int> sent;
    std::size_t shown = 0;  // distinct pictures out so far
    bool after_new_picture = false;
    bool starting = true;  // no picture yet after the sound's first chunk
    for (const json& c : calls) {
        if (c["call"] == "video") {
            after_new_picture = is_clip_picture(c) && shown < distinct.size() && red(c) == distinct[shown];
            if (after_new_picture) ++shown;
            if (!sent.empty()) starting = false;
            continue;
        }
        if (c["call"] != "audio" || shown == 0 || c["planes"][0]["peak"] == 0) continue;
        const int j = chunk_index(c);
        sent.push_back(j);
        const double t = j * kChunkSeconds;
        const double at = distinct[shown - 1] / kFps;
        const double until = shown < distinct.size() ? distinct[shown] / kFps : at + 1 / kFps;
        EXPECT_TRUE(after_new_picture) << "chunk " << j << " after a repeated picture";
        EXPECT_LT(t, until + 1e-6) << "chunk " << j << " ahead of its picture at " << at;
        if (!starting) {
            EXPECT_GT(t + kChunkSeconds, at - 1e-6) << "chunk " << j << " behind its picture at " << at;
        }
    }
    return sent;
}

TEST_F(ReaderTest, SoundGoesOutWithItsPictureAfterAStallOfEitherSide) {
    auto& pass = script(pictures(0, 50), chunks(60));
    pass.ends_after_last();
    pass.allow(10, 12);  // 0.4 s of each
    start();
    fire(0.0);
    // The pictures stall after 9: it repeats, and its sound waits with it.
    ASSERT_TRUE(wait([&] {
        std::size_t repeats = 0;
        for (auto& c : log.all()) repeats += is_clip_picture(c) && red(c) == 9;
        return repeats >= 6;
    }));
    // Then the sound stalls while the pictures go on to 29.
    pass.allow(30, 12);
    ASSERT_TRUE(wait([&] {
        for (auto& c : log.all())
            if (is_clip_picture(c) && red(c) == 29) return true;
        return false;
    }));
    pass.allow(30, 60);
    ASSERT_TRUE(wait([&] { return pass.queued_pictures() == 0; }));
    pass.allow(50, 60);
    ASSERT_TRUE(wait([&] { return !host.payloads("ndi-clip-ended").empty(); }));

    auto calls = log.all();
    const std::vector<int> sent = expect_sound_with_its_picture(calls);
    // Before the stalls every chunk went out; after them the sound is back, in order.
    ASSERT_GE(sent.size(), 12u);
    for (int j = 0; j < 12; ++j) EXPECT_EQ(sent[j], j);
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end());
    EXPECT_GE(sent.back() * kChunkSeconds, 30 / kFps);  // the sound came back after the stalls
    // Every clip picture went out once, in order, whatever was repeated in between.
    std::vector<int> order;
    for (auto& c : calls)
        if (is_clip_picture(c) && (order.empty() || order.back() != red(c))) order.push_back(red(c));
    ASSERT_EQ(order.size(), 50u);
    for (int k = 0; k < 50; ++k) EXPECT_EQ(order[k], k);
}

// A fire's first picture goes out as soon as it is decoded, never held back for a sound that
// is slow to decode: at most the slot the runtime's clock would hold it for anyway. Its sound
// follows once decoded, before the next picture, and none of it is lost.
TEST_F(ReaderTest, TheFirstPictureDoesNotWaitForItsSound) {
    auto& pass = script(pictures(0, 10), chunks(12));
    pass.ends_after_last();
    pass.allow(1, 0);  // the first picture, and no sound yet
    start();
    fire(0.0);
    ASSERT_TRUE(wait([&] { return clip_pictures() >= 3; }));  // it went out, and is repeated
    // Then the sound, and only once it is all decoded and its first chunk is out the pictures
    // after the first: the sound starts as it is decoded, without waiting for a next picture.
    pass.allow(1, 12);
    ASSERT_TRUE(wait([&] {
        if (pass.chunks_fed() < 12) return false;
        for (auto& c : log.all())
            if (c["call"] == "audio" && c["planes"][0]["peak"] != 0 && chunk_index(c) == 0) return true;
        return false;
    }));
    pass.allow(10, 12);
    ASSERT_TRUE(wait([&] { return !host.payloads("ndi-clip-ended").empty(); }));

    auto calls = log.all();
    std::size_t videos_before = 0;  // pictures out between the pass's start and the clip's first
    std::size_t i = log_at_start(0);
    for (; i < calls.size() && !is_clip_picture(calls[i]); ++i) videos_before += calls[i]["call"] == "video";
    EXPECT_LE(videos_before, 2u);
    // The sound went out before any later picture was let out (the wait above), and all twelve
    // chunks go, in order.
    std::vector<int> sent;
    for (; i < calls.size(); ++i) {
        const json& c = calls[i];
        if (c["call"] != "audio" || c["planes"][0]["peak"] == 0) continue;
        sent.push_back(chunk_index(c));
    }
    std::vector<int> all(12);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sent, all);
}

}  // namespace
}  // namespace ruze::output
