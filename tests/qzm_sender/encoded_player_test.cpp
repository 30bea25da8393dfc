// The encoded player's pacing, audio catch-up, ring copies, out marker and command rules on a
// virtual clock: the pipeline's units, the feeder's chunks and the commands arrive at virtual
// instants the test schedules.
#include "qzm_sender/encoded_player.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "platform/log.h"
#include "player_clock.h"

namespace ruze::qzm_sender {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct EncodedSent {
    enum Kind { Unit, Shm, Audio, Heartbeat } kind;
    RawTime at;
    std::uint64_t ts;
    std::uint8_t id;     // the unit's (or picture's) marker byte
    std::uint8_t flags;  // a unit's key-frame flag
};

class EncodedRecordingSink : public EncodedSink {
public:
    explicit EncodedRecordingSink(VirtualIo& io) : io_(io) {}
    void mark_shm_active() override { ++marked; }
    void shm_heartbeat() override { sent.push_back({EncodedSent::Heartbeat, io_.now(), 0, 0, 0}); }
    void send_encoded_frame(std::uint64_t ts, const std::vector<std::uint8_t>& au, std::uint8_t flags) override {
        sent.push_back({EncodedSent::Unit, io_.now(), ts, au.back(), flags});
        audio_ns_at_unit.push_back(audio_ns);
    }
    void write_shm_frame(std::uint64_t ts, const RawFrame& f) override {
        sent.push_back({EncodedSent::Shm, io_.now(), ts, f.at(0), 0});
    }
    std::uint32_t shm_receiver_count() override { return readers; }
    void send_audio(std::uint64_t ts, const RawChunk& c) override {
        sent.push_back({EncodedSent::Audio, io_.now(), ts, 0, 0});
        audio_ns += kChunkNs;
        last_chunk = c;
    }
    void emit_level(const char* event, double level) override { levels.emplace_back(event, level); }
    float volume() override { return vol; }
    bool video_link_free(RawTime now) override { return now >= link_busy_until; }

    std::vector<EncodedSent> of(EncodedSent::Kind k) const {
        std::vector<EncodedSent> out;
        for (auto& s : sent)
            if (s.kind == k) out.push_back(s);
        return out;
    }
    std::size_t video_audio_levels() const {
        std::size_t n = 0;
        for (auto& l : levels) n += l.first == "qzm-video-audio-level";
        return n;
    }

    VirtualIo& io_;
    int marked = 0;
    float vol = 1.0f;
    std::uint32_t readers = 0;
    RawTime link_busy_until{};  // an earlier picture is leaving until then
    std::uint64_t audio_ns = 0;
    std::vector<std::uint64_t> audio_ns_at_unit;
    RawChunk last_chunk;
    std::vector<EncodedSent> sent;
    std::vector<std::pair<std::string, double>> levels;
};

// Unit i: an IDR every 30 units, else a plain slice; the last byte names it.
EncodedUnit unit(std::uint8_t id, bool with_picture = true) {
    EncodedUnit u;
    u.access_unit = {0, 0, 0, 1, static_cast<std::uint8_t>(id % 30 == 0 ? 0x65 : 0x41), 0x88, id};
    if (with_picture) u.raw_frame = RawFrame(8, id);
    return u;
}

PlayCmd encoded_play_of(std::string path, double start) {
    PlayCmd p;
    p.path = std::move(path);
    p.start_secs = start;
    return p;
}

struct EncodedFixture {
    VirtualIo io;
    EncodedRecordingSink sink{io};
    EncodedPlayInputs in;
    EncodedChannels ch{std::make_shared<EncodedUnitChannel>(1000), std::make_shared<RawChunkChannel>(1000)};
    int started = 0;
    FrameRate started_rate;

    explicit EncodedFixture(std::optional<std::pair<std::uint32_t, std::uint32_t>> rate = std::pair{30u, 1u}) {
        in.play = encoded_play_of("/clips/a.mp4", 0.0);
        in.play.frame_rate = rate;
        in.stream_epoch = io.t0 - milliseconds(500);
        in.start = [this](FrameRate r) {
            ++started;
            started_rate = r;
            return ch;
        };
    }
    void encoded(int n, bool close = true) {
        for (int i = 0; i < n; ++i) ch.units->send(unit(static_cast<std::uint8_t>(i)));
        if (close) ch.units->close();
    }
    void no_audio() { ch.chunks->close(); }
    RawResult run() { return play_encoded_clip(io, sink, std::move(in)); }
};

TEST(EncodedPlayerTest, KeyFrameScan) {
    using B = std::vector<std::uint8_t>;
    struct Case {
        B au;
        bool h264, hevc;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, true, false},  // SPS then an IDR slice
        {{0, 0, 0, 1, 0x41, 0x9A, 0x02}, false, false},                  // a plain slice only
        {{0, 0, 1, 0x26, 0x01, 0xAF}, false, true},                      // HEVC IDR_W_RADL (19)
        {{0, 0, 0, 1, 0x28, 0x01, 0xAF}, false, true},                   // HEVC IDR_N_LP (20)
        {{0, 0, 0, 1, 0x02, 0x01, 0xD0}, false, false},                  // HEVC TRAIL_R (1)
        {{0, 0, 1, 0x65}, true, false},                                  // header is the last byte
        {{0, 0, 0, 1}, false, false},        // a start code with no header byte after it
        {{0x65, 0x65, 0x26}, false, false},  // no start code
        {{}, false, false},
    };
    for (const auto& c : cases) {
        std::ostringstream name;
        for (auto b : c.au) name << std::hex << int(b) << ' ';
        EXPECT_EQ(is_h264_keyframe(c.au), c.h264) << name.str();
        EXPECT_EQ(is_hevc_keyframe(c.au), c.hevc) << name.str();
    }
}

TEST(EncodedPlayerTest, UnitsKeepAbsoluteDeadlinesAtEachRate) {
    for (auto rate : {std::pair{25u, 1u}, std::pair{30u, 1u}, std::pair{30000u, 1001u}}) {
        SCOPED_TRACE(std::to_string(rate.first) + "/" + std::to_string(rate.second));
        EncodedFixture fx(rate);
        fx.encoded(40);
        fx.no_audio();
        auto r = fx.run();
        EXPECT_EQ(r.kind, RawResult::Kind::Ended);
        EXPECT_EQ(r.frames_sent, 40u);
        EXPECT_TRUE(r.last_frame.empty());
        auto units = fx.sink.of(EncodedSent::Unit);
        ASSERT_EQ(units.size(), 40u);
        const std::uint64_t dur = frame_duration_ns({rate.first, rate.second});
        const RawTime origin = units[0].at;
        EXPECT_EQ(units[0].ts, 500'000'000u);  // the stream base: the epoch was 500 ms before
        for (std::size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].at, origin + nanoseconds(dur * i)) << "unit " << i;
            EXPECT_EQ(units[i].ts, units[0].ts + dur * i);
            EXPECT_EQ(units[i].id, i);
            EXPECT_EQ(units[i].flags, i % 30 == 0 ? 1 : 0);
        }
        if (rate.first == 25) {
            EXPECT_EQ(units[10].ts, 500'000'000u + 400'000'000u);
            EXPECT_EQ(units[10].at, origin + milliseconds(400));
        }
        EXPECT_EQ(fx.sink.marked, 1);
        // One heartbeat while waiting for the first unit, then one every 30 units.
        auto beats = fx.sink.of(EncodedSent::Heartbeat);
        ASSERT_EQ(beats.size(), 2u);
        EXPECT_EQ(beats[1].at, units[30].at);
        EXPECT_EQ(fx.sink.levels.back(), std::make_pair(std::string("qzm-audio-level"), 0.0));
    }
}

// The clip's clock starts when its first unit leaves, after the link has finished an earlier
// picture: units and sound are stamped from that instant.
TEST(EncodedPlayerTest, ClockIsAnchoredWhereTheFirstUnitLeaves) {
    EncodedFixture fx;
    fx.encoded(6);
    for (int i = 0; i < 12; ++i) fx.ch.chunks->send(RawChunk(3200, 0.1f));
    fx.ch.chunks->close();
    fx.sink.link_busy_until = fx.io.t0 + milliseconds(17);
    fx.run();
    auto units = fx.sink.of(EncodedSent::Unit);
    ASSERT_EQ(units.size(), 6u);
    const std::uint64_t dur = frame_duration_ns({30, 1});
    const RawTime first = fx.io.t0 + milliseconds(17);
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].at, first + nanoseconds(dur * i)) << "unit " << i;
        EXPECT_EQ(units[i].ts, 517'000'000u + dur * i) << "unit " << i;
    }
    auto audio = fx.sink.of(EncodedSent::Audio);
    ASSERT_FALSE(audio.empty());
    for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].ts, 517'000'000u + i * kChunkNs);
}

TEST(EncodedPlayerTest, StalledPipelineMakesUnitsLateWithoutDriftAndLogsThem) {
    const auto log_path = std::filesystem::temp_directory_path() / ("ruze-encplay-" + std::to_string(getpid()) + ".log");
    ASSERT_EQ(platform::log::open_file(log_path.string()), "");
    setenv("QZM_JITTER_LOG", "", 1);
    EncodedFixture fx;
    fx.no_audio();
    fx.encoded(5, false);
    fx.io.at(milliseconds(300), [u = fx.ch.units] {
        for (int i = 5; i < 30; ++i) u->send(unit(static_cast<std::uint8_t>(i)));
        u->close();
    });
    fx.run();
    unsetenv("QZM_JITTER_LOG");
    auto units = fx.sink.of(EncodedSent::Unit);
    ASSERT_EQ(units.size(), 30u);
    const std::uint64_t dur = frame_duration_ns({30, 1});
    const RawTime late = fx.io.t0 + milliseconds(300);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const RawTime due = units[0].at + nanoseconds(dur * i);
        EXPECT_EQ(units[i].at, i < 5 ? due : std::max(due, late)) << "unit " << i;
        EXPECT_EQ(units[i].ts, units[0].ts + dur * i);
    }
    std::ifstream f(log_path);
    std::stringstream text;
    text << f.rdbuf();
    // Unit 5 was due at 166 ms and came at 300 ms; unit 9 (due at 300 ms) was not late.
    EXPECT_NE(text.str().find("[QZM-JITTER] f5 AU 133ms past deadline (pacer starved)"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("[QZM-JITTER] f9 "), std::string::npos);
    EXPECT_NE(text.str().find("[QZM] encoded clip start: path='/clips/a.mp4'"), std::string::npos);
    std::filesystem::remove(log_path);
}

TEST(EncodedPlayerTest, AudioRunsOneChunkAheadWithVolumeAndLevel) {
    EncodedFixture fx(std::pair{25u, 1u});
    fx.encoded(20);
    for (int i = 0; i < 10; ++i) {
        RawChunk c(3200, 0.5f);
        if (i == 1) c[0] = std::numeric_limits<float>::quiet_NaN();  // sent with unit 1; the level ignores it
        fx.ch.chunks->send(std::move(c));
    }
    fx.ch.chunks->close();  // the sound stops early: the pictures keep their rate
    fx.sink.vol = 0.5f;
    auto r = fx.run();
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    const std::uint64_t dur = frame_duration_ns({25, 1});
    auto units = fx.sink.of(EncodedSent::Unit);
    ASSERT_EQ(units.size(), 20u);
    for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].at, units[0].at + nanoseconds(dur * i));
    // Before unit n goes out, n x 40 ms + one chunk of sound has gone out (while there is any).
    for (std::size_t n = 0; n < units.size(); ++n) {
        const std::uint64_t want = std::min<std::uint64_t>(10 * kChunkNs, (n * dur + kChunkNs + kChunkNs - 1) / kChunkNs * kChunkNs);
        EXPECT_EQ(fx.sink.audio_ns_at_unit[n], n == 0 ? 0 : want) << "unit " << n;
    }
    auto audio = fx.sink.of(EncodedSent::Audio);
    ASSERT_EQ(audio.size(), 10u);
    for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].ts, 500'000'000u + i * kChunkNs);
    EXPECT_FLOAT_EQ(fx.sink.last_chunk.at(0), 0.25f);
    ASSERT_FALSE(fx.sink.levels.empty());
    EXPECT_EQ(fx.sink.levels.front(), std::make_pair(std::string("qzm-video-audio-level"), 0.25));
    // Units 1 to 7 had sound to send with them; after it ran out the level events stop.
    EXPECT_EQ(fx.sink.video_audio_levels(), 7u);
}

TEST(EncodedPlayerTest, FirstAudioWaitIsBoundedAndMissingAudioCostsFiveMsPerFrame) {
    // The first chunk 40 ms after the first unit: sending starts then.
    EncodedFixture late;
    late.encoded(3);
    late.io.at(milliseconds(40), [c = late.ch.chunks] {
        for (int i = 0; i < 10; ++i) c->send(RawChunk(3200, 0.1f));
        c->close();
    });
    late.run();
    auto lu = late.sink.of(EncodedSent::Unit);
    ASSERT_EQ(lu.size(), 3u);
    EXPECT_EQ(lu[0].at, late.io.t0 + milliseconds(40));
    EXPECT_EQ(late.sink.audio_ns_at_unit[1], 2 * kChunkNs);  // the pre-roll, then one for unit 1

    // A file without sound: the chunk queue stays open and empty, so sending starts 300 ms after
    // the first unit and each later unit leaves 5 ms after its deadline, without drift.
    EncodedFixture silent;
    silent.encoded(20);
    silent.run();
    auto su = silent.sink.of(EncodedSent::Unit);
    ASSERT_EQ(su.size(), 20u);
    const RawTime origin = silent.io.t0 + milliseconds(300);
    EXPECT_EQ(su[0].at, origin);
    const std::uint64_t dur = frame_duration_ns({30, 1});
    for (std::size_t i = 1; i < su.size(); ++i) {
        EXPECT_EQ(su[i].at, origin + nanoseconds(dur * i) + milliseconds(5)) << "unit " << i;
        EXPECT_EQ(su[i].ts, su[0].ts + dur * i);
    }
    EXPECT_TRUE(silent.sink.of(EncodedSent::Audio).empty());
    EXPECT_EQ(silent.sink.video_audio_levels(), 0u);
}

// An encoder with look-ahead gives its first unit only after it has seen many pictures, while
// the sound of those pictures is already out: the player must keep taking it, or the pipeline
// blocks on a full sound queue and the first unit never comes.
TEST(EncodedPlayerTest, SoundAheadOfTheFirstUnitDoesNotStallThePipeline) {
    EncodedFixture fx;
    fx.ch.chunks = std::make_shared<RawChunkChannel>(8);
    auto fed = std::make_shared<int>(0);
    std::function<void()> pipeline = [&fx, fed, &pipeline] {
        if (*fed < 30) {
            if (!fx.ch.chunks->try_send(RawChunk(3200, 0.1f))) ++*fed;  // else full: held back
            fx.io.at(std::chrono::duration_cast<milliseconds>(fx.io.now_ - fx.io.t0) + milliseconds(10), pipeline);
            return;
        }
        fx.ch.chunks->close();
        fx.encoded(30);  // the encoder's output, once it has seen enough pictures
    };
    fx.io.at(milliseconds(0), pipeline);
    fx.io.at(milliseconds(2000), [u = fx.ch.units] { u->close(); });  // a stalled pipeline gives up
    auto r = fx.run();
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    EXPECT_EQ(fx.sink.of(EncodedSent::Unit).size(), 30u);
    auto audio = fx.sink.of(EncodedSent::Audio);
    ASSERT_EQ(audio.size(), 30u);  // all of it, in order, from the stream base
    const std::uint64_t base = fx.sink.of(EncodedSent::Unit)[0].ts;
    for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].ts, base + i * kChunkNs);
}

TEST(EncodedPlayerTest, OutMarkerAndSetEnd) {
    struct Case {
        std::optional<double> end;
        double start;
        std::optional<QzmCommand> during;  // at 500 ms
        std::uint64_t units;
    } cases[] = {
        {2.0, 0.0, std::nullopt, 60},                                // units 0 .. 59
        {4.5, 2.5, std::nullopt, 60},                                // counted from the start
        {2.0, 0.0, QzmCommand{SetEndCmd{std::nullopt}}, 100},        // cleared: to the end of the file
        {std::nullopt, 0.0, QzmCommand{SetEndCmd{0.1}}, 17},         // already passed: after the next unit
        {0.5, 1.0, std::nullopt, 1},                                 // before the start: the first only
    };
    for (auto& c : cases) {
        EncodedFixture fx;
        fx.in.play.end_secs = c.end;
        fx.in.play.start_secs = c.start;
        fx.encoded(100);
        fx.no_audio();
        if (c.during) fx.io.command_at(milliseconds(500), *c.during);
        auto r = fx.run();
        EXPECT_EQ(r.kind, RawResult::Kind::Ended);
        EXPECT_EQ(fx.sink.of(EncodedSent::Unit).size(), c.units) << "end " << c.end.value_or(-1) << " start " << c.start;
    }
}

TEST(EncodedPlayerTest, OrdersThatDoNotEndThePlaySendTheWaitingUnitAtOnce) {
    for (auto cmd : {QzmCommand{MixClipCmd{}}, QzmCommand{StopMixClipCmd{}}, QzmCommand{SetEndCmd{std::nullopt}}}) {
        EncodedFixture fx;
        fx.encoded(5);
        fx.no_audio();
        fx.io.command_at(milliseconds(50), cmd);  // unit 2 is due at 66.7 ms
        auto r = fx.run();
        EXPECT_EQ(r.kind, RawResult::Kind::Ended);
        auto units = fx.sink.of(EncodedSent::Unit);
        ASSERT_EQ(units.size(), 5u);
        EXPECT_EQ(units[2].at, fx.io.t0 + milliseconds(50));
        EXPECT_EQ(units[2].ts, units[0].ts + 2 * frame_duration_ns({30, 1}));
        EXPECT_EQ(units[3].at, fx.io.t0 + nanoseconds(3 * frame_duration_ns({30, 1})));
    }
}

TEST(EncodedPlayerTest, CommandsThatEndThePlay) {
    struct Case {
        QzmCommand cmd;
        RawResult::Kind kind;
        milliseconds when;
    } cases[] = {
        {QzmCommand{encoded_play_of("/clips/a.mp4", 0.0)}, RawResult::Kind::Restart, milliseconds(90)},
        {QzmCommand{encoded_play_of("/clips/a.mp4", 2.0)}, RawResult::Kind::NextPlay, milliseconds(90)},
        {QzmCommand{encoded_play_of("/clips/b.mp4", 0.0)}, RawResult::Kind::NextPlay, milliseconds(90)},
        {QzmCommand{PauseCmd{}}, RawResult::Kind::Paused, milliseconds(90)},
        {QzmCommand{StopCmd{}}, RawResult::Kind::Stopped, milliseconds(90)},
        {QzmCommand{ReconfigureCmd{}}, RawResult::Kind::Stopped, milliseconds(90)},
        // While waiting for the first unit (it comes at 200 ms).
        {QzmCommand{PauseCmd{}}, RawResult::Kind::Paused, milliseconds(100)},
    };
    for (auto& c : cases) {
        EncodedFixture fx;
        const bool before_first = c.when == milliseconds(100);
        if (before_first)
            fx.io.at(milliseconds(200), [u = fx.ch.units] { u->send(unit(0)); });
        else
            fx.encoded(100);
        fx.no_audio();
        fx.io.command_at(c.when, c.cmd);
        auto r = fx.run();
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_TRUE(r.last_frame.empty());  // nothing for the task to hold
        EXPECT_EQ(fx.sink.of(EncodedSent::Unit).size(), before_first ? 0u : 3u);
        if (c.kind == RawResult::Kind::Restart || c.kind == RawResult::Kind::NextPlay) {
            ASSERT_TRUE(r.play);
        }
        EXPECT_EQ(fx.sink.levels.back(), std::make_pair(std::string("qzm-audio-level"), 0.0));
        // The pipeline's queues are closed, so that it stops.
        EXPECT_TRUE(fx.ch.units->closed());
        EXPECT_TRUE(fx.ch.chunks->closed());
    }
}

TEST(EncodedPlayerTest, OrdersQueuedAtTheEndOfTheFileKeepTheEnd) {
    struct Case {
        QzmCommand cmd;
        RawResult::Kind kind;
    } cases[] = {
        {QzmCommand{SetEndCmd{}}, RawResult::Kind::Ended},
        {QzmCommand{MixClipCmd{}}, RawResult::Kind::Ended},
        {QzmCommand{PauseCmd{}}, RawResult::Kind::Paused},
        {QzmCommand{StopCmd{}}, RawResult::Kind::Stopped},
    };
    for (auto& c : cases) {
        EncodedFixture fx;
        fx.encoded(10, false);
        fx.no_audio();
        fx.io.at(milliseconds(400), [u = fx.ch.units] { u->close(); });
        fx.io.command_at(milliseconds(400), c.cmd);
        EXPECT_EQ(fx.run().kind, c.kind);
        EXPECT_TRUE(fx.io.commands_.empty());
    }
}

TEST(EncodedPlayerTest, OrdersQueuedBeforeTheStart) {
    struct Case {
        std::vector<QzmCommand> queued;
        RawResult::Kind kind;
        bool starts;
    } cases[] = {
        // The newest play wins, and nothing is started for this one.
        {{QzmCommand{encoded_play_of("/clips/b.mp4", 0.0)}, QzmCommand{encoded_play_of("/clips/a.mp4", 0.0)}}, RawResult::Kind::Restart, false},
        {{QzmCommand{encoded_play_of("/clips/a.mp4", 0.0)}, QzmCommand{encoded_play_of("/clips/b.mp4", 0.0)}}, RawResult::Kind::NextPlay, false},
        {{QzmCommand{StopCmd{}}}, RawResult::Kind::Stopped, false},
        // A pause is dropped and ends the drain: the clip starts, and the stop behind it ends it.
        {{QzmCommand{PauseCmd{}}, QzmCommand{StopCmd{}}}, RawResult::Kind::Stopped, true},
    };
    for (auto& c : cases) {
        EncodedFixture fx;
        fx.encoded(10);
        fx.no_audio();
        for (auto& q : c.queued) fx.io.command_at(milliseconds(0), q);
        auto r = fx.run();
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(fx.started, c.starts ? 1 : 0);
        EXPECT_EQ(fx.sink.marked, c.starts ? 1 : 0);
        EXPECT_TRUE(fx.sink.of(EncodedSent::Unit).empty());
        // Only a play that was started resets the meter.
        EXPECT_EQ(fx.sink.levels.size(), c.starts ? 1u : 0u);
        if (c.kind == RawResult::Kind::NextPlay) {
            EXPECT_EQ(r.play->path, "/clips/b.mp4");
        }
    }
}

TEST(EncodedPlayerTest, RingCopiesOnlyWhileAReaderIsAttached) {
    for (std::uint32_t readers : {0u, 1u}) {
        EncodedFixture fx;
        fx.sink.readers = readers;
        for (int i = 0; i < 6; ++i) fx.ch.units->send(unit(static_cast<std::uint8_t>(i), i != 4));
        fx.ch.units->close();
        fx.no_audio();
        fx.run();
        auto units = fx.sink.of(EncodedSent::Unit);
        auto shm = fx.sink.of(EncodedSent::Shm);
        ASSERT_EQ(units.size(), 6u);
        if (readers == 0) {
            EXPECT_TRUE(shm.empty());
            continue;
        }
        ASSERT_EQ(shm.size(), 5u);  // unit 4 carries no picture
        for (auto& s : shm) {
            const auto& u = units[s.id];
            EXPECT_EQ(s.ts, u.ts);
            EXPECT_EQ(s.at, u.at);
        }
    }
}

TEST(EncodedPlayerTest, NoUnitAndFrameRateChoice) {
    // The pipeline ends without a unit: heartbeats every 33 ms meanwhile, then Failed.
    EncodedFixture none;
    none.no_audio();
    none.io.at(milliseconds(100), [u = none.ch.units] { u->close(); });
    auto r = none.run();
    EXPECT_EQ(r.kind, RawResult::Kind::Failed);
    EXPECT_EQ(r.error, "no frames encoded from '/clips/a.mp4'");
    EXPECT_EQ(none.sink.of(EncodedSent::Heartbeat).size(), 4u);  // 0, 33, 66 and 99 ms
    EXPECT_EQ(none.sink.levels.back(), std::make_pair(std::string("qzm-audio-level"), 0.0));

    using R = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    using P = std::function<std::pair<std::int32_t, std::int32_t>()>;
    struct Case {
        R from_play;
        P probe;
        FrameRate want;
    } cases[] = {
        {R{{30000, 1001}}, [] { return std::pair{25, 1}; }, {30000, 1001}},
        {R{{0, 1}}, [] { return std::pair{25, 1}; }, {25, 1}},
        {std::nullopt, [] { return std::pair{0, 0}; }, {30, 1}},
        {std::nullopt, []() -> std::pair<std::int32_t, std::int32_t> { throw std::runtime_error("probe"); }, {30, 1}},
    };
    for (auto& c : cases) {
        EncodedFixture fx(c.from_play);
        fx.in.probe_rate = c.probe;
        fx.encoded(3);
        fx.no_audio();
        fx.run();
        EXPECT_EQ(fx.started_rate, c.want);
        auto units = fx.sink.of(EncodedSent::Unit);
        ASSERT_EQ(units.size(), 3u);
        EXPECT_EQ(units[2].ts - units[1].ts, frame_duration_ns(c.want));
    }
}

}  // namespace
}  // namespace ruze::qzm_sender
