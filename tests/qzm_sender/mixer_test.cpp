// The audio sender's mixing loop on a virtual clock: the absolute block schedule, quiet mode,
// mixing with live volumes, the limiter, ends and loops of main and mix clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "qzm_sender/mixer.h"
#include "sender_fixture.h"

namespace {

using namespace qzs_test;
using namespace std::chrono_literals;

// Decoded clips held in memory. A stream's thread delivers on the virtual clock: by default
// `run` floats per block period from its opening on (the first run at once), or as a file's own
// `delivery` says (floats delivered by a time since the opening). Like the real streams it runs
// to the end of the file whatever the duration: the mixer keeps the out marker.
class MemorySources : public MixSources {
public:
    explicit MemorySources(VirtualIo* io) : io_(io) {}
    std::unordered_map<std::string, std::vector<float>> cache, files;
    std::unordered_map<std::string, std::function<std::size_t(Nanos)>> delivery;
    // A file that enters the cache after this many lookups of it: a background decode that
    // finishes while the clip streams.
    std::unordered_map<std::string, int> cached_after;
    std::size_t run = 8192;
    std::vector<std::string> streamed;
    DecodedClip cached(const std::string& path) override {
        if (auto a = cached_after.find(path); a != cached_after.end() && --a->second <= 0) {
            cache[path] = files.at(path);
            cached_after.erase(a);
        }
        auto it = cache.find(path);
        if (it == cache.end()) return nullptr;
        return std::make_shared<const std::vector<float>>(it->second);
    }
    std::unique_ptr<SampleStream> stream(const std::string& path, std::uint64_t start, std::optional<double>,
                                         std::size_t) override {
        streamed.push_back(path);
        struct S : SampleStream {
            std::vector<float> data;
            std::size_t pos = 0;
            std::function<std::size_t(Nanos)> ready;
            VirtualIo* io = nullptr;
            Nanos opened{};
            std::size_t take(float* out, std::size_t n) override {
                const std::size_t have = std::min(data.size(), ready(io->elapsed() - opened));
                const std::size_t k = have > pos ? std::min(n, have - pos) : 0;
                if (out) std::copy_n(data.begin() + std::ptrdiff_t(pos), k, out);
                pos += k;
                return k;
            }
            bool finished() const override { return pos == data.size(); }
        };
        auto s = std::make_unique<S>();
        s->io = io_;
        s->opened = io_->elapsed();
        if (auto d = delivery.find(path); d != delivery.end()) {
            s->ready = d->second;
        } else {
            s->ready = [run = run](Nanos t) { return run * std::size_t(1 + t.count() / std::int64_t(kBlockNs)); };
        }
        auto it = files.find(path);
        if (it != files.end() && start < it->second.size())
            s->data.assign(it->second.begin() + std::ptrdiff_t(start), it->second.end());
        return s;
    }

private:
    VirtualIo* io_;
};

struct MixerRig {
    VirtualIo io;
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>(&io);
    Events events;
    MemorySources sources{&io};
    std::unordered_map<std::string, float> volumes;
    std::unordered_map<std::string, bool> loop_table;

    explicit MixerRig(Nanos run) : io(run) {}
    void run() {
        MixerEnv env{link, [this](std::string_view n, std::string p) { events(n, std::move(p)); },
                     [this](const std::string& id) {
                         auto it = volumes.find(id);
                         return it == volumes.end() ? 1.0f : it->second;
                     },
                     [this](const std::string& id) -> std::optional<bool> {
                         auto it = loop_table.find(id);
                         if (it == loop_table.end()) return std::nullopt;
                         return it->second;
                     },
                     &sources};
        run_audio_sender(io, env);
    }
    std::vector<LinkCall> blocks() { return link->of("audio"); }
};

std::vector<float> constant(std::size_t floats, float v) { return std::vector<float>(floats, v); }

PlayCmd mix_play(const std::string& id, std::optional<double> end = std::nullopt, bool loop = false) {
    PlayCmd p;
    p.path = "/clips/" + id;
    p.clip_id = id;
    p.end_secs = end;
    p.loop_enabled = loop;
    return p;
}
MixClipCmd mix(const std::string& id, bool loop = false) {
    MixClipCmd m;
    m.path = "/clips/" + id;
    m.clip_id = id;
    m.loop_enabled = loop;
    return m;
}

TEST(AudioMixer, BlocksFollowTheAbsoluteScheduleAndALateBlockDoesNotShiftTheRest) {
    MixerRig rig(1s);
    rig.link->udp = 1;  // someone listens: never quiet
    rig.link->send_cost = 50ms;  // the first send stalls for a block and a half
    rig.run();
    auto b = rig.blocks();
    ASSERT_GE(b.size(), 29u);
    for (std::size_t j = 0; j < b.size(); ++j) {
        EXPECT_EQ(b[j].ts, j * kBlockNs) << j;
        EXPECT_EQ(b[j].samples.size(), kBlockFloats);
        // Block 1 was due during the stall: it goes at its end, block 2 is on time again.
        Nanos due(j * kBlockNs);
        if (j == 1)
            EXPECT_EQ(b[j].at, 50ms) << j;
        else
            EXPECT_EQ(b[j].at, due) << j;
    }
    // Heartbeat every 15 blocks.
    EXPECT_EQ(rig.link->of("heartbeat").size(), (b.size() + 14) / 15);
}

TEST(AudioMixer, GoesQuietAfter150SilentBlocksAndAPlayStartsAFreshSchedule) {
    MixerRig rig(10s);
    rig.sources.cache["/clips/a"] = constant(3200 * 3, 0.25f);
    rig.io.queue(mix_play("a"));  // ends with block 2
    rig.io.at(8s + 123ms, mix_play("a"));
    rig.run();
    auto b = rig.blocks();
    // The clip's 3 blocks, then 150 blocks of silence without level events, then quiet.
    ASSERT_GE(b.size(), 153u + 2u);
    EXPECT_EQ(b[152].at, Nanos(152 * kBlockNs));
    for (std::size_t j = 3; j < 153; ++j)
        for (float v : b[j].samples) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(rig.events.payloads("qzm-audio-level").size(), 2u * (3u + 1u));  // per play: 3 levels and a 0.0
    // Quiet: heartbeats every 500 ms and nothing sent until the play, which sends at once on the
    // schedule re-based to the current time.
    const Nanos fired = 8s + 123ms;
    EXPECT_EQ(b[153].at, fired);
    const std::uint64_t k = std::uint64_t(fired.count()) / kBlockNs;
    EXPECT_EQ(b[153].ts, k * kBlockNs);
    EXPECT_EQ(b[154].at, Nanos((k + 1) * kBlockNs));
    std::size_t quiet_beats = 0;
    for (const auto& c : rig.link->calls)
        if (c.op == "heartbeat" && c.at > Nanos(153 * kBlockNs) && c.at < 8s) ++quiet_beats;
    EXPECT_NEAR(double(quiet_beats), (8.0 - 5.1) / 0.5, 1.0);
}

TEST(AudioMixer, FreshSenderWithNobodyListeningIsQuietFromTheStart) {
    MixerRig rig(2s);
    rig.run();
    EXPECT_TRUE(rig.blocks().empty());
    EXPECT_EQ(rig.link->of("heartbeat").size(), 4u);
}

TEST(AudioMixer, MixesMainAndMixClipsAtTheirLiveVolumes) {
    MixerRig rig(600ms);
    rig.link->udp = 1;
    rig.sources.cache["/clips/main"] = constant(3200 * 100, 0.5f);
    rig.sources.cache["/clips/m1"] = constant(3200 * 100, 0.25f);
    rig.sources.files["/clips/m2"] = constant(3200 * 4, 0.125f);  // streamed, ends after 4 blocks
    rig.volumes["main"] = 0.5f;
    rig.io.queue(mix("m1"));
    rig.io.queue(mix("m2"));
    rig.io.queue(mix_play("main"));
    rig.io.at(Nanos(3 * kBlockNs) + 1ms, StopMixClipCmd{"m1"});
    rig.run();
    auto b = rig.blocks();
    ASSERT_GE(b.size(), 14u);
    // Main 0.5 x 0.5, m1 0.25, the streamed m2 0.125 for its 4 blocks; m1 stopped after block 3.
    for (std::size_t j : {0u, 3u}) {
        EXPECT_FLOAT_EQ(b[j].samples[0], 0.25f + 0.25f + 0.125f) << j;
        EXPECT_FLOAT_EQ(b[j].samples[3199], 0.625f) << j;
    }
    EXPECT_FLOAT_EQ(b[4].samples[0], 0.25f);
    EXPECT_FLOAT_EQ(b[13].samples[0], 0.25f);
    EXPECT_TRUE(rig.events.payloads("qzm-clip-ended").empty());  // mix clips end without an event
}

TEST(AudioMixer, VolumeChangeTakesEffectOnTheNextBlock) {
    MixerRig rig(200ms);
    rig.link->udp = 1;
    rig.sources.cache["/clips/a"] = constant(3200 * 100, 0.8f);
    rig.io.queue(mix_play("a"));
    rig.run();  // first run at unity gain
    MixerRig rig2(200ms);
    rig2.link->udp = 1;
    rig2.sources.cache["/clips/a"] = constant(3200 * 100, 0.8f);
    rig2.io.queue(mix_play("a"));
    rig2.volumes["a"] = 0.25f;
    rig2.run();
    EXPECT_FLOAT_EQ(rig.blocks()[2].samples[10], 0.8f);
    EXPECT_FLOAT_EQ(rig2.blocks()[2].samples[10], 0.2f);
}

TEST(AudioMixer, LimiterClampsThePeakAndRecoversSlowly) {
    std::vector<float> block(3200, 1.0f);
    block[0] = 2.0f;  // two full-scale clips of one sign
    block[1] = -3.0f;
    block[2] = NAN;
    float g = 1.0f;
    AudioMixer::limit(block, g);
    EXPECT_EQ(block[0], 1.0f);
    EXPECT_EQ(block[1], -1.0f);  // 0.5 x -3 = -1.5: over, gain 1/1.5
    EXPECT_TRUE(std::isnan(block[2]));
    float expect_g = 1.0f / 1.5f * 1.0004f;  // NaN passes and the gain recovers
    EXPECT_FLOAT_EQ(block[3], expect_g);
    EXPECT_LT(g, 1.0f + 1e-6f);
    // The gain carries into the next block.
    float carried = g;
    std::vector<float> next(1, 0.5f);
    AudioMixer::limit(next, g);
    EXPECT_FLOAT_EQ(next[0], 0.5f * carried);
}

TEST(AudioMixer, MainClipEndsLoopsAndReportsOnlyItsOwnEnd) {
    struct Case {
        const char* what;
        bool loop_in_play;
        std::optional<bool> table;
        bool ends;
    } cases[] = {
        {"plain end", false, std::nullopt, true},
        {"loop flag", true, std::nullopt, false},
        {"table turns the loop off", true, false, true},
        {"table turns the loop on", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MixerRig rig(500ms);
        rig.link->udp = 1;
        rig.sources.cache["/clips/a"] = constant(3200 * 2 + 100, 0.5f);
        rig.io.queue(mix_play("a", std::nullopt, c.loop_in_play));
        if (c.table) rig.loop_table["a"] = *c.table;
        rig.run();
        auto ended = rig.events.payloads("qzm-clip-ended");
        EXPECT_EQ(ended.size(), c.ends ? 1u : 0u);
        auto b = rig.blocks();
        if (c.ends) {
            EXPECT_EQ(ended[0], "\"a\"");
            EXPECT_FLOAT_EQ(b[2].samples[99], 0.5f);
            EXPECT_EQ(b[2].samples[100], 0.0f);
            EXPECT_EQ(b[3].samples[0], 0.0f);
        } else {
            EXPECT_FLOAT_EQ(b[3].samples[0], 0.5f);  // looped from its start
        }
    }
}

TEST(AudioMixer, EndBeforeStartPlaysOneSilentBlockAndEnds) {
    MixerRig rig(200ms);
    rig.link->udp = 1;
    rig.sources.cache["/clips/a"] = constant(48000 * 4, 0.5f);
    PlayCmd p = mix_play("a", 1.0);
    p.start_secs = 2.0;
    rig.io.queue(p);
    rig.run();
    EXPECT_EQ(rig.events.payloads("qzm-clip-ended").size(), 1u);
    EXPECT_EQ(rig.blocks()[0].samples[0], 0.0f);
}

// A burst of plays: the newest wins, and the command right behind the burst is still handled.
TEST(AudioMixer, PlayDrainKeepsTheCommandQueuedRightBehindIt) {
    auto play_b = [] {
        PlayCmd p = mix_play("b");
        return QzmCommand{p};
    };
    struct Case {
        const char* what;
        std::vector<QzmCommand> behind;
        float first_sample;
        std::size_t ended;
    } cases[] = {
        {"nothing", {}, 0.75f, 0},
        {"MixClip", {QzmCommand{mix("m2")}}, 0.875f, 0},
        {"StopMixClip", {QzmCommand{StopMixClipCmd{"m"}}}, 0.5f, 0},
        {"Stop", {QzmCommand{StopCmd{}}}, 0.0f, 0},
        {"Pause", {QzmCommand{PauseCmd{}}}, 0.0f, 0},
        {"SetEnd to the start", {QzmCommand{SetEndCmd{0.0}}}, 0.25f, 1},
        {"a newer Play", {play_b()}, 0.375f, 0},
        {"a newer Play then Stop", {play_b(), QzmCommand{StopCmd{}}}, 0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MixerRig rig(200ms);
        rig.link->udp = 1;
        rig.sources.cache["/clips/a"] = constant(3200 * 100, 0.5f);
        rig.sources.cache["/clips/b"] = constant(3200 * 100, 0.125f);
        rig.sources.cache["/clips/m"] = constant(3200 * 100, 0.25f);
        rig.sources.cache["/clips/m2"] = constant(3200 * 100, 0.125f);
        rig.io.queue(mix("m"));  // before the play: handled
        rig.io.queue(mix_play("a"));
        for (const auto& cmd : c.behind) rig.io.queue(cmd);
        rig.run();
        ASSERT_GE(rig.blocks().size(), 2u);
        EXPECT_FLOAT_EQ(rig.blocks()[1].samples[0], c.first_sample);
        EXPECT_EQ(rig.events.payloads("qzm-clip-ended").size(), c.ended);
    }
}

// In and out markers, loops, volumes and a moved end give the same blocks whether the clip is
// cached, streamed, or streamed until the cache gets it part-way through.
TEST(AudioMixer, CachedAndStreamedClipsPlayAlike) {
    std::vector<float> ramp(24000);  // 0.25 s
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i + 1) / 1e5f;
    auto with = [](PlayCmd p, double start, double loop_start) {
        p.start_secs = start;
        p.loop_start_secs = loop_start;
        return p;
    };
    struct Case {
        const char* what;
        std::function<void(MixerRig&)> script;
    } cases[] = {
        {"in and out markers", [&](MixerRig& r) { r.io.queue(with(mix_play("a", 0.15), 0.05, 0)); }},
        {"to the clip's end at half volume",
         [&](MixerRig& r) {
             r.volumes["a"] = 0.5f;
             r.io.queue(mix_play("a"));
         }},
        {"loop from a loop start before the start",
         [&](MixerRig& r) { r.io.queue(with(mix_play("a", 0.15, true), 0.05, 0.02)); }},
        {"loop within what was streamed", [&](MixerRig& r) { r.io.queue(with(mix_play("a", 0.2, true), 0.02, 0.1)); }},
        {"end moved while playing",
         [&](MixerRig& r) {
             r.io.queue(mix_play("a"));
             r.io.at(50ms, SetEndCmd{0.12});
         }},
        {"start beyond the clip", [&](MixerRig& r) { r.io.queue(with(mix_play("a"), 1.0, 0)); }},
        {"looping mix clip with markers",
         [&](MixerRig& r) {
             MixClipCmd m = mix("a", true);
             m.start_secs = 0.05;
             m.end_secs = 0.12;
             m.loop_start_secs = 0.01;
             r.io.queue(m);
         }},
    };
    enum Road { Cached, Streamed, Switched };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<float>> blocks[3];
        std::vector<std::pair<std::string, std::string>> events[3];
        for (Road road : {Cached, Streamed, Switched}) {
            MixerRig rig(700ms);
            rig.link->udp = 1;
            rig.sources.run = 4000;  // ahead of the mixer, but never all at once
            rig.sources.files["/clips/a"] = ramp;
            if (road == Cached) rig.sources.cache["/clips/a"] = ramp;
            if (road == Switched) rig.sources.cached_after["/clips/a"] = 4;
            c.script(rig);
            rig.run();
            for (const auto& b : rig.blocks()) blocks[road].push_back(b.samples);
            events[road] = rig.events.list;
            if (road != Cached) {
                EXPECT_FALSE(rig.sources.streamed.empty());
            }
        }
        ASSERT_EQ(blocks[Cached].size(), blocks[Streamed].size());
        for (std::size_t j = 0; j < blocks[Cached].size(); ++j) {
            ASSERT_EQ(blocks[Streamed][j], blocks[Cached][j]) << "streamed, block " << j;
            ASSERT_EQ(blocks[Switched][j], blocks[Cached][j]) << "switched, block " << j;
        }
        EXPECT_EQ(events[Streamed], events[Cached]);
        EXPECT_EQ(events[Switched], events[Cached]);
    }
}

// A stream that falls behind: its late blocks are silence for that clip alone, the other clip
// in the mix is there sample for sample, and the late clip goes on at the sample of its time.
// A stream whose first sound is late starts with its first sample when it sounds.
TEST(AudioMixer, ALateStreamIsSilentForItsOwnBlocksAndResumesAtItsTime) {
    constexpr std::size_t B = kBlockFloats;
    std::vector<float> bed(B * 40), ramp(B * 40);
    for (std::size_t i = 0; i < bed.size(); ++i) {
        bed[i] = 0.25f + float(i % 977) / float(1 << 20);  // sums below stay exact in float
        ramp[i] = float(i + 1) / float(1 << 22);
    }
    const auto block = [](std::size_t j) { return Nanos(j * kBlockNs); };
    // On time for blocks 0 to 2 (and block 3's first 1,000 floats), nothing more until block 6,
    // then all of it.
    const auto stalls = [&](Nanos t) -> std::size_t { return t < block(6) ? 3 * B + 1000 : ramp.size(); };
    // Nothing until block 2, then well ahead.
    const auto starts_late = [&](Nanos t) -> std::size_t { return t < block(2) ? 0 : ramp.size(); };
    struct Case {
        const char* what;
        bool late_is_main;
        std::function<std::size_t(Nanos)> delivery;
        std::size_t first_block;  // the block with the late clip's first sample
        std::vector<std::size_t> silent;  // blocks the late clip is not heard in
    } cases[] = {
        {"late mix clip", false, stalls, 0, {3, 4, 5}},
        {"late main clip", true, stalls, 0, {3, 4, 5}},
        {"first sound late", false, starts_late, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MixerRig rig(400ms);
        rig.link->udp = 1;
        rig.sources.cache["/clips/bed"] = bed;
        rig.sources.files["/clips/late"] = ramp;
        rig.sources.delivery["/clips/late"] = c.delivery;
        if (c.late_is_main) {
            rig.io.queue(mix("bed"));
            rig.io.queue(mix_play("late"));
        } else {
            rig.io.queue(mix_play("bed"));
            rig.io.queue(mix("late"));
        }
        rig.run();
        auto b = rig.blocks();
        ASSERT_GE(b.size(), 12u);
        for (std::size_t j = 0; j < 12; ++j) {
            const bool silent = j < c.first_block || std::count(c.silent.begin(), c.silent.end(), j) > 0;
            for (std::size_t i = 0; i < B; ++i) {
                float want = bed[j * B + i];
                // Block 3 of the stall: the 1,000 floats that arrived are heard, the rest is silence.
                const bool partial = !c.silent.empty() && j == 3 && i < 1000;
                if (!silent || partial) want += ramp[(j - c.first_block) * B + i];
                ASSERT_EQ(b[j].samples[i], want) << "block " << j << " float " << i;
            }
        }
    }
}

TEST(AudioMixer, PauseAndStopCutEveryClipWithoutEndEvents) {
    MixerRig rig(300ms);
    rig.link->udp = 1;
    rig.sources.cache["/clips/a"] = constant(3200 * 100, 0.5f);
    rig.sources.cache["/clips/m"] = constant(3200 * 100, 0.25f);
    rig.io.queue(mix("m"));
    rig.io.queue(mix_play("a"));
    rig.io.at(Nanos(2 * kBlockNs) + 1ms, StopCmd{});
    rig.run();
    auto b = rig.blocks();
    EXPECT_FLOAT_EQ(b[2].samples[0], 0.75f);
    EXPECT_EQ(b[3].samples[0], 0.0f);
    EXPECT_TRUE(rig.events.payloads("qzm-clip-ended").empty());
    EXPECT_EQ(rig.events.payloads("qzm-audio-level").back(), "0.0");
}

}  // namespace
