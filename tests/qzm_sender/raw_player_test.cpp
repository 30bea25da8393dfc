// The raw player's pacing, audio lead, warm-up, out marker and command rules on a virtual clock:
// the decoder's frames and the commands arrive at virtual instants the test schedules.
#include "qzm_sender/raw_player.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "player_clock.h"

namespace ruze::qzm_sender {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct RawSent {
    enum Kind { Direct, Udp, Queued, Audio, Heartbeat } kind;
    RawTime at;
    std::uint64_t ts;
    std::uint8_t first_byte;
};

class RawRecordingSink : public RawSink {
public:
    explicit RawRecordingSink(VirtualIo& io) : io_(io) {}
    void mark_shm_active() override { ++marked; }
    void shm_heartbeat() override { sent.push_back({RawSent::Heartbeat, io_.now(), 0, 0}); }
    void send_video_frame(std::uint64_t ts, const RawFrame& f) override { sent.push_back({RawSent::Direct, io_.now(), ts, f.at(0)}); }
    void send_video_frame_udp(std::uint64_t ts, const RawFrame& f) override { sent.push_back({RawSent::Udp, io_.now(), ts, f.at(0)}); }
    bool queue_video_frame(std::uint64_t ts, RawFrame f) override {
        if (offered.empty() || offered.back() != ts) {
            offered.push_back(ts);
            audio_ns_at_frame.push_back(audio_ns);
        }
        if (link_full && link_full(ts)) return false;
        if (io_.now() < link_free_at) return false;
        sent.push_back({RawSent::Queued, io_.now(), ts, f.at(0)});
        if (link_time) {
            // A link of its own speed: the frame is on it from now until its last datagram left.
            link_free_at = io_.now() + link_time(on_link.size());
            on_link.push_back({ts, io_.now(), link_free_at});
        }
        return true;
    }
    bool link_keeps_rate(std::size_t bytes, std::uint64_t frame_ns) override {
        asked_rate = {bytes, frame_ns};
        return keeps_rate;
    }
    void send_audio(std::uint64_t ts, const RawChunk& c) override {
        sent.push_back({RawSent::Audio, io_.now(), ts, 0});
        offered_at_audio.push_back(offered.size());
        chunk_ahead_ns.push_back(offered.empty() ? 0 : std::int64_t(ts + kChunkNs) - std::int64_t(offered.back()));
        audio_ns += kChunkNs;
        last_chunk = c;
    }
    void emit_level(const char* event, double level) override { levels.emplace_back(event, level); }
    float volume() override { return vol; }
    void drop_queued_frames() override { ++drops; }
    bool video_link_free(RawTime now) override { return now >= link_busy_until; }

    std::vector<RawSent> of(RawSent::Kind k) const {
        std::vector<RawSent> out;
        for (auto& s : sent)
            if (s.kind == k) out.push_back(s);
        return out;
    }
    std::vector<RawSent> video() const {
        std::vector<RawSent> out;
        for (auto& s : sent)
            if (s.kind == RawSent::Direct || s.kind == RawSent::Queued) out.push_back(s);
        return out;
    }

    VirtualIo& io_;
    int marked = 0;
    int drops = 0;
    float vol = 1.0f;
    std::uint64_t audio_ns = 0;
    std::vector<std::uint64_t> offered;            // each frame's timestamp, at its first offer
    std::vector<std::uint64_t> audio_ns_at_frame;  // sound sent by then
    std::vector<std::size_t> offered_at_audio;     // frames offered to the link when each chunk went
    bool keeps_rate = true;
    std::pair<std::size_t, std::uint64_t> asked_rate{};
    std::function<bool(std::uint64_t ts)> link_full;  // when set and true, the send thread is full
    RawTime link_busy_until{};                        // an earlier picture is leaving until then
    // When set: how long the k-th frame taken is on the link, which takes nothing else meanwhile.
    std::function<nanoseconds(std::size_t k)> link_time;
    RawTime link_free_at{};
    struct OnLink {
        std::uint64_t ts;
        RawTime from, until;  // its first and last datagram
    };
    std::vector<OnLink> on_link;
    std::vector<std::int64_t> chunk_ahead_ns;  // each chunk's end past the latest frame offered
    RawChunk last_chunk;
    std::vector<RawSent> sent;
    std::vector<std::pair<std::string, double>> levels;
};

RawFrame frame(std::uint8_t id) { return RawFrame(16, id); }

struct RawFixture {
    VirtualIo io;
    RawRecordingSink sink{io};
    RawFrame black = frame(0xEE);
    RawPlayInputs in;
    RawFixture(FrameRate rate = {30, 1}) {
        in.play.path = "/clips/a.mp4";
        in.rate = rate;
        in.task_start = io.t0 - milliseconds(500);
        in.black_frame = &black;
        in.frames = std::make_shared<RawFrameChannel>(1000);
        in.chunks = std::make_shared<RawChunkChannel>(1000);
    }
    void decoded(int n, bool close = true) {
        for (int i = 0; i < n; ++i) in.frames->send(frame(static_cast<std::uint8_t>(i + 1)));
        if (close) in.frames->close();
    }
    void no_audio() { in.chunks->close(); }
    RawResult run() { return play_raw_clip(io, sink, std::move(in)); }
};

TEST(RawPlayerTest, FramesKeepAbsoluteDeadlinesAtEachRate) {
    for (FrameRate rate : {FrameRate{25, 1}, FrameRate{30, 1}, FrameRate{60, 1}, FrameRate{30000, 1001}}) {
        SCOPED_TRACE(std::to_string(rate.num) + "/" + std::to_string(rate.den));
        RawFixture fx(rate);
        fx.decoded(40);
        fx.no_audio();
        auto r = fx.run();
        EXPECT_EQ(r.kind, RawResult::Kind::Ended);
        auto v = fx.sink.video();
        ASSERT_EQ(v.size(), 40u);
        const std::uint64_t dur = frame_duration_ns(rate);
        const RawTime start = v[0].at;
        const std::uint64_t ts0 = v[0].ts;
        EXPECT_EQ(ts0, 500'000'000u);
        for (std::size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(v[i].at, start + nanoseconds(dur * i)) << "frame " << i;
            EXPECT_EQ(v[i].ts, ts0 + dur * i);
            EXPECT_EQ(v[i].first_byte, i + 1);
        }
        EXPECT_EQ(fx.sink.marked, 1);
    }
}

TEST(RawPlayerTest, StalledDecoderMakesOneFrameLateWithoutDrift) {
    RawFixture fx({30, 1});
    fx.no_audio();
    fx.decoded(5, false);
    // The rest come 300 ms after the start, all at once.
    fx.io.at(milliseconds(300), [f = fx.in.frames] {
        for (int i = 5; i < 30; ++i) f->send(frame(static_cast<std::uint8_t>(i + 1)));
        f->close();
    });
    auto r = fx.run();
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    auto v = fx.sink.video();
    ASSERT_EQ(v.size(), 30u);
    const std::uint64_t dur = frame_duration_ns({30, 1});
    const RawTime late = fx.io.t0 + milliseconds(300);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const RawTime due = v[0].at + nanoseconds(dur * i);
        // Overdue frames go out as soon as they are there; the others at their own deadline.
        EXPECT_EQ(v[i].at, i < 5 ? due : std::max(due, late)) << "frame " << i;
        EXPECT_EQ(v[i].ts, v[0].ts + dur * i);
    }
}

// A link slower than the clip (raw 1080p at 60 fps) must not slow the clip down: the frames the
// send thread cannot take are dropped, the rest keep their deadlines and the sound its pace.
TEST(RawPlayerTest, FramesTheLinkCannotTakeAreDroppedAndTheClipKeepsItsTime) {
    RawFixture fx({60, 1});
    fx.decoded(20);
    for (int i = 0; i < 20; ++i) fx.in.chunks->send(RawChunk(3200, 0.1f));
    fx.in.chunks->close();
    const std::uint64_t dur = frame_duration_ns({60, 1});
    int offered = 0;
    fx.sink.keeps_rate = false;
    fx.sink.link_full = [&](std::uint64_t) {  // every other frame after the first two
        const int k = offered++;
        return k > 0 && k % 2 == 0;
    };
    auto r = fx.run();
    EXPECT_EQ(fx.sink.asked_rate, std::make_pair(std::size_t(16), dur));
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    EXPECT_EQ(r.frames_sent, 20u);
    EXPECT_EQ(r.frames_dropped, 9u);
    auto v = fx.sink.video();
    ASSERT_EQ(v.size(), 11u);
    const RawTime start = v[0].at;
    for (std::size_t k = 1; k < v.size(); ++k) {
        const std::uint64_t n = 2 * k - 1;  // the odd frames went
        EXPECT_EQ(v[k].at, start + nanoseconds(dur * n)) << "frame " << n;
        EXPECT_EQ(v[k].ts, v[0].ts + dur * n);
        EXPECT_EQ(v[k].first_byte, n + 1);
    }
    // Each frame, dropped or not, is offered with the sound of the frames before it out and no
    // more: its own sound follows it (the first picture leaves before any sound).
    ASSERT_EQ(fx.sink.audio_ns_at_frame.size(), 20u);
    EXPECT_EQ(fx.sink.audio_ns_at_frame[0], 0u);
    for (std::size_t i = 1; i < 20; ++i) {
        EXPECT_GE(fx.sink.audio_ns_at_frame[i], (i - 1) * dur + kChunkNs) << "frame " << i;
        EXPECT_LT(fx.sink.audio_ns_at_frame[i], (i - 1) * dur + 2 * kChunkNs) << "frame " << i;
    }
}

// A link that carries the clip's rate but stalls (its send thread held up) makes the frames due
// meanwhile wait, not go: each goes out as soon as the send thread has room, in order and with
// its own timestamp, commands seen meanwhile; one left waiting more than two periods past its due
// time is dropped. The sound waits with the picture: it never runs more than one chunk (and the
// chunk in hand) ahead of the frames offered to the link, whatever the clock says.
TEST(RawPlayerTest, FramesWaitForABusyLinkThatCarriesTheRate) {
    struct Case {
        const char* what;
        milliseconds stall;                 // the send thread takes nothing from 100 ms on for so long
        std::optional<milliseconds> pause;  // a pause arriving then
        std::uint64_t sent, dropped, handed;
    } cases[] = {
        // Frame 4 (due at 133 ms) waits past 200 ms and is dropped; frame 5 past 233 ms, dropped;
        // frame 6 (due 200 ms) goes when the stall ends at 250 ms, frame 7 at once after it.
        {"a 150 ms stall", milliseconds(150), std::nullopt, 30, 2, 28},
        // Frame 4 waits; the pause holds it, unsent.
        {"a pause while a frame waits", milliseconds(150), milliseconds(180), 5, 0, 4},
        // Frames 4 to 22 each wait two periods and are dropped (frame 22's limit falls just short
        // of the stall's end at 800 ms); frame 23 (due 767 ms) goes at 800 ms.
        {"a long stall", milliseconds(700), std::nullopt, 30, 19, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawFixture fx({30, 1});
        fx.decoded(30);
        for (int i = 0; i < 40; ++i) fx.in.chunks->send(RawChunk(3200, 0.25f));
        fx.in.chunks->close();
        if (c.pause) fx.io.command_at(*c.pause, QzmCommand{PauseCmd{}});
        const RawTime from = fx.io.t0 + milliseconds(100), until = from + c.stall;
        fx.sink.link_full = [&](std::uint64_t) { return fx.io.now() >= from && fx.io.now() < until; };
        auto r = fx.run();
        const std::uint64_t dur = frame_duration_ns({30, 1});
        EXPECT_EQ(r.frames_sent, c.sent);
        EXPECT_EQ(r.frames_dropped, c.dropped);
        auto v = fx.sink.video();
        ASSERT_EQ(v.size(), c.handed);
        for (std::size_t i = 1; i < v.size(); ++i) {
            EXPECT_GT(v[i].ts, v[i - 1].ts);
            EXPECT_EQ((v[i].ts - v[0].ts) % dur, 0u);
            const RawTime due = v[0].at + nanoseconds(v[i].ts - v[0].ts);
            // At its due time, or within one poll of the link's room, and never more than two
            // periods late.
            EXPECT_LE(v[i].at, due + nanoseconds(kMaxLinkLagFrames * dur) + kPlayerPollStep) << "frame ts " << v[i].ts;
            if (due < from || due >= until) {
                EXPECT_EQ(v[i].at, due) << "frame ts " << v[i].ts;
            }
        }
        if (c.pause) {
            EXPECT_EQ(r.kind, RawResult::Kind::Paused);
            EXPECT_EQ(r.last_frame.at(0), 5);  // the frame that waited
        }
        // No sound ends past the interval of the latest frame offered, however long it waits:
        // one chunk ahead of the pictures, not of the clock.
        for (std::size_t i = 0; i < fx.sink.chunk_ahead_ns.size(); ++i)
            EXPECT_LE(fx.sink.chunk_ahead_ns[i], std::int64_t(dur)) << "chunk " << i;
    }
}

// What a receiver sees on a link slower than the clip, or one that stalls: each picture leaves
// as soon as the link has sent the one before, or is dropped, and the sound of a picture goes
// once the picture is on the link, so that the picture's last datagram trails its sound by no
// more than its own time on the link, and by at most two periods on a link that keeps up at all.
// Every frame of the clip either reached the link or was counted as dropped.
TEST(RawPlayerTest, AtTheReceiverThePictureNeverTrailsItsSoundByMoreThanItsOwnTimeOnTheLink) {
    const std::uint64_t dur = frame_duration_ns({30, 1});
    struct Case {
        const char* what;
        std::function<nanoseconds(std::size_t)> link_time;
        nanoseconds most_lead;
        bool drops;
    } cases[] = {
        {"a link that keeps the rate", [&](std::size_t) { return nanoseconds(dur * 9 / 10); },
         nanoseconds(dur * 9 / 10), false},
        {"a link a third slower than the clip", [&](std::size_t) { return nanoseconds(dur * 4 / 3); },
         nanoseconds(dur * 4 / 3), true},
        {"a link that stalls for 400 ms on one frame",
         [&](std::size_t k) { return k == 10 ? milliseconds(400) : nanoseconds(dur / 2); }, milliseconds(400), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawFixture fx({30, 1});
        fx.decoded(90);
        for (int i = 0; i < 100; ++i) fx.in.chunks->send(RawChunk(3200, 0.25f));
        fx.in.chunks->close();
        fx.sink.link_time = c.link_time;
        auto r = fx.run();
        EXPECT_EQ(r.kind, RawResult::Kind::Ended);
        EXPECT_EQ(r.frames_sent, 90u);
        const auto& seen = fx.sink.on_link;
        EXPECT_EQ(seen.size() + r.frames_dropped, 90u);
        EXPECT_EQ(r.frames_dropped > 0, c.drops);
        std::map<std::uint64_t, RawTime> sound_at;
        for (const auto& a : fx.sink.of(RawSent::Audio)) sound_at.emplace(a.ts, a.at);
        nanoseconds lead_max{0};
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(seen[i].from, seen[i - 1].until) << "frame ts " << seen[i].ts;
            }
            auto s = sound_at.find(seen[i].ts);
            ASSERT_NE(s, sound_at.end()) << "frame ts " << seen[i].ts;
            EXPECT_GE(s->second, seen[i].from);  // its sound went once it was on the link
            const auto lead = std::chrono::duration_cast<nanoseconds>(seen[i].until - s->second);
            lead_max = std::max(lead_max, lead);
            if (c.link_time(i) <= nanoseconds(dur * 4 / 3)) {
                EXPECT_LE(lead, nanoseconds(2 * dur)) << "frame ts " << seen[i].ts;
            }
        }
        EXPECT_LE(lead_max, c.most_lead);
    }
}

TEST(RawPlayerTest, AudioRunsOneChunkAheadWithVolumeAndLevel) {
    RawFixture fx({25, 1});
    fx.decoded(20);
    for (int i = 0; i < 40; ++i) fx.in.chunks->send(RawChunk(3200, 0.5f));
    fx.in.chunks->close();
    fx.sink.vol = 0.5f;
    auto r = fx.run();
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    const std::uint64_t dur = frame_duration_ns({25, 1});
    ASSERT_EQ(fx.sink.audio_ns_at_frame.size(), 20u);
    // By the time the next frame is offered, frame n's sound and one chunk more are out.
    for (std::size_t i = 1; i < fx.sink.audio_ns_at_frame.size(); ++i) {
        const std::uint64_t n = i - 1, sent = fx.sink.audio_ns_at_frame[i];
        EXPECT_GE(sent, n * dur + kChunkNs) << "frame " << n;
        EXPECT_LT(sent, n * dur + 2 * kChunkNs) << "frame " << n;
    }
    auto audio = fx.sink.of(RawSent::Audio);
    for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].ts, 500'000'000u + i * kChunkNs);
    EXPECT_FLOAT_EQ(fx.sink.last_chunk.at(0), 0.25f);
    ASSERT_FALSE(fx.sink.levels.empty());
    EXPECT_EQ(fx.sink.levels.front().first, "qzm-video-audio-level");
    EXPECT_DOUBLE_EQ(fx.sink.levels.front().second, 0.25);
    EXPECT_EQ(fx.sink.levels.back(), std::make_pair(std::string("qzm-audio-level"), 0.0));
}

TEST(RawPlayerTest, FirstPictureLeavesAtOnceAndItsSoundFollowsOnTheSameClock) {
    // The first chunk comes 100 ms after the first frame: the picture has gone already, the sound
    // is stamped from the picture's timestamp, and the next frame waits for its sound.
    RawFixture fx({30, 1});
    fx.decoded(3);
    fx.io.at(milliseconds(100), [c = fx.in.chunks] {
        for (int i = 0; i < 10; ++i) c->send(RawChunk(3200, 0.1f));
        c->close();
    });
    fx.run();
    auto v = fx.sink.video();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].kind, RawSent::Queued);  // on the send thread: the pacing never waits on the link
    EXPECT_EQ(v[0].at, fx.io.t0);
    EXPECT_EQ(v[1].at, fx.io.t0 + milliseconds(100));
    auto audio = fx.sink.of(RawSent::Audio);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0].at, fx.io.t0 + milliseconds(100));
    EXPECT_EQ(audio[0].ts, v[0].ts);

    // No chunk and the channel open: the picture still leaves at once, and the sound wait is
    // bounded to 300 ms from it before the frames wait chunk by chunk.
    RawFixture silent({30, 1});
    silent.decoded(2);
    silent.io.at(milliseconds(2000), [c = silent.in.chunks] { c->close(); });
    silent.run();
    auto sv = silent.sink.video();
    ASSERT_EQ(sv.size(), 2u);
    EXPECT_EQ(sv[0].at, silent.io.t0);
    EXPECT_EQ(sv[1].at, silent.io.t0 + milliseconds(2000));
}

// The clip's clock starts when its first picture leaves: while the link still sends an earlier
// picture (the warm-up's black), the first picture waits for it, and every later picture and
// every chunk of sound keeps the clock of that instant, not of the decode or the fire.
TEST(RawPlayerTest, ClockIsAnchoredWhereTheFirstPictureLeaves) {
    struct Case {
        milliseconds busy;  // from the first decoded picture
        milliseconds left;  // when the first picture leaves
    };
    for (auto c : {Case{milliseconds(0), milliseconds(0)}, Case{milliseconds(21), milliseconds(21)},
                   Case{milliseconds(400), milliseconds(50)}}) {  // a link that never frees: 50 ms at most
        SCOPED_TRACE(c.busy.count());
        RawFixture fx({30, 1});
        fx.decoded(8);
        for (int i = 0; i < 20; ++i) fx.in.chunks->send(RawChunk(3200, 0.1f));
        fx.in.chunks->close();
        fx.sink.link_busy_until = fx.io.t0 + c.busy;
        fx.run();
        auto v = fx.sink.video();
        ASSERT_EQ(v.size(), 8u);
        const RawTime first = fx.io.t0 + c.left;
        const std::uint64_t dur = frame_duration_ns({30, 1});
        const std::uint64_t ts0 = 500'000'000u + std::uint64_t(nanoseconds(c.left).count());
        for (std::size_t k = 0; k < v.size(); ++k) {
            EXPECT_EQ(v[k].at, first + nanoseconds(dur * k)) << "picture " << k;
            EXPECT_EQ(v[k].ts, ts0 + dur * k) << "picture " << k;
        }
        auto audio = fx.sink.of(RawSent::Audio);
        ASSERT_FALSE(audio.empty());
        for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].ts, ts0 + i * kChunkNs) << "chunk " << i;
        EXPECT_GE(audio[0].at, first);
    }
}

TEST(RawPlayerTest, OutMarkerEndsAfterTheFrameBeforeIt) {
    struct Case {
        std::optional<double> end;
        double start;
        std::uint64_t frames;
    } cases[] = {// in 2.5 / out 3.5 at 30 fps: the content of 2.5 .. 3.467; an end already passed
                 // still shows the first frame
                 {1.0, 0.0, 30}, {3.5, 2.5, 30}, {0.5, 1.0, 1}, {std::nullopt, 0.0, 100}};
    for (auto& c : cases) {
        RawFixture fx({30, 1});
        fx.in.play.end_secs = c.end;
        fx.in.play.start_secs = c.start;
        fx.decoded(100);
        fx.no_audio();
        auto r = fx.run();
        EXPECT_EQ(r.kind, RawResult::Kind::Ended);
        EXPECT_EQ(fx.sink.video().size(), c.frames) << "end " << c.end.value_or(-1) << " start " << c.start;
        EXPECT_EQ(r.last_frame.at(0), static_cast<std::uint8_t>(c.frames));
    }
    EXPECT_EQ(out_marker_frames(1.0, 0.0, {30000, 1001}), 30u);   // 29.97 rounds up
    EXPECT_EQ(out_marker_frames(0.05, 0.0, {30, 1}), 2u);         // 1.5 rounds away from zero
    EXPECT_EQ(out_marker_frames(0.0, 5.0, {30, 1}), 0u);
}

TEST(RawPlayerTest, FrameRateFallsBackOnZeroOrNegativeTerms) {
    using R = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    const std::uint32_t minus_one = static_cast<std::uint32_t>(-1);
    auto probe_25 = [] { return std::pair<std::int32_t, std::int32_t>{25, 1}; };
    auto probe_bad = [] { return std::pair<std::int32_t, std::int32_t>{0, 0}; };
    EXPECT_EQ(choose_frame_rate(R{{30000, 1001}}, probe_25), (FrameRate{30000, 1001}));
    EXPECT_EQ(choose_frame_rate(R{{0, 1}}, probe_25), (FrameRate{25, 1}));
    EXPECT_EQ(choose_frame_rate(R{{30, 0}}, probe_25), (FrameRate{25, 1}));
    EXPECT_EQ(choose_frame_rate(R{{minus_one, 1}}, probe_25), (FrameRate{25, 1}));
    EXPECT_EQ(choose_frame_rate(std::nullopt, probe_25), (FrameRate{25, 1}));
    EXPECT_EQ(choose_frame_rate(R{{0, 1}}, probe_bad), (FrameRate{30, 1}));
    EXPECT_EQ(choose_frame_rate(std::nullopt, [] { return std::pair<std::int32_t, std::int32_t>{-30, 1}; }),
              (FrameRate{30, 1}));
    EXPECT_EQ(frame_duration_ns({30, 1}), 33'333'333u);
    EXPECT_EQ(frame_duration_ns({30000, 1001}), 33'366'666u);
    EXPECT_EQ(frame_duration_ns({0, 1}), 33'333'333u);  // never divides by zero
}

TEST(RawPlayerTest, WarmUpSendsStartFramesThenBlackToNetworkOnly) {
    RawFixture fx({30, 1});
    fx.no_audio();
    fx.in.start_frames = {frame(0xA1), frame(0xA2), frame(0xA3)};
    fx.io.at(milliseconds(200), [f = fx.in.frames] {
        f->send(frame(1));
        f->close();
    });
    fx.run();
    auto direct = fx.sink.of(RawSent::Direct);
    ASSERT_EQ(direct.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(direct[i].at, fx.io.t0 + milliseconds(33 * i));
        EXPECT_EQ(direct[i].first_byte, 0xA1 + i);
    }
    auto queued = fx.sink.of(RawSent::Queued);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first_byte, 1);
    EXPECT_EQ(queued[0].at, fx.io.t0 + milliseconds(200));
    auto udp = fx.sink.of(RawSent::Udp);
    ASSERT_EQ(udp.size(), 4u);  // the grace ends at 100 ms: ticks at 100, 133, 166 and 199 ms
    for (std::size_t i = 0; i < udp.size(); ++i) {
        EXPECT_EQ(udp[i].at, fx.io.t0 + milliseconds(100 + 33 * i));
        EXPECT_EQ(udp[i].first_byte, 0xEE);
    }
    EXPECT_EQ(fx.sink.of(RawSent::Heartbeat).size(), 4u);

    // A file that never yields a frame: black every 33 ms once the grace is over.
    RawFixture none({30, 1});
    none.no_audio();
    none.io.at(milliseconds(500), [f = none.in.frames] { f->close(); });
    auto r = none.run();
    EXPECT_EQ(r.kind, RawResult::Kind::Failed);
    EXPECT_EQ(r.error, "no frames decoded from '/clips/a.mp4'");
    auto black = none.sink.of(RawSent::Udp);
    ASSERT_EQ(black.size(), 13u);  // 100, 133, ... 496 ms
    EXPECT_EQ(black.front().at, none.io.t0 + kWarmupBlackDelay);

    // A first frame within the grace goes out with no black before it.
    RawFixture quick({30, 1});
    quick.no_audio();
    quick.io.at(milliseconds(60), [f = quick.in.frames] {
        f->send(frame(1));
        f->close();
    });
    quick.run();
    EXPECT_TRUE(quick.sink.of(RawSent::Udp).empty());
    ASSERT_EQ(quick.sink.video().size(), 1u);
    EXPECT_EQ(quick.sink.video()[0].at, quick.io.t0 + milliseconds(60));
}

QzmCommand raw_play_of(std::string path, double start) {
    PlayCmd p;
    p.path = std::move(path);
    p.start_secs = start;
    return QzmCommand{p};
}

TEST(RawPlayerTest, CommandsWhilePlaying) {
    struct Case {
        QzmCommand cmd;
        RawResult::Kind kind;
    } cases[] = {
        {raw_play_of("/clips/a.mp4", 0.0), RawResult::Kind::Restart},
        {raw_play_of("/clips/a.mp4", 2.0), RawResult::Kind::NextPlay},
        {raw_play_of("/clips/b.mp4", 0.0), RawResult::Kind::NextPlay},
        {QzmCommand{PauseCmd{}}, RawResult::Kind::Paused},
        {QzmCommand{StopCmd{}}, RawResult::Kind::Stopped},
        {QzmCommand{ReconfigureCmd{}}, RawResult::Kind::Stopped},
    };
    for (auto& c : cases) {
        RawFixture fx({30, 1});
        fx.decoded(100);
        fx.no_audio();
        // Arrives while frame 3 (the fourth) waits for its due time, 100 ms after the start.
        fx.io.command_at(milliseconds(90), c.cmd);
        auto r = fx.run();
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(fx.sink.video().size(), 3u);
        if (c.kind == RawResult::Kind::Paused) {
            EXPECT_EQ(r.last_frame.at(0), 4);  // the waiting frame
        }
        if (c.kind == RawResult::Kind::Restart || c.kind == RawResult::Kind::NextPlay) {
            ASSERT_TRUE(r.play);
        }
        // A stopped or replaced clip's frames still waiting for the link are not sent; a paused
        // one's go out before its held picture.
        EXPECT_EQ(fx.sink.drops, c.kind == RawResult::Kind::Paused ? 0 : 1);
        EXPECT_EQ(fx.sink.levels.back(), std::make_pair(std::string("qzm-audio-level"), 0.0));
    }

    // An out marker moved to a time already passed ends the clip after the next frame; a mixed
    // clip's order is not this player's and is ignored.
    RawFixture fx({30, 1});
    fx.decoded(100);
    fx.no_audio();
    fx.io.command_at(milliseconds(40), QzmCommand{MixClipCmd{}});
    fx.io.command_at(milliseconds(90), QzmCommand{SetEndCmd{0.01}});
    auto r = fx.run();
    EXPECT_EQ(r.kind, RawResult::Kind::Ended);
    EXPECT_EQ(fx.sink.video().size(), 4u);

}

// Commands that are queued when the file ends: one that does not end the play leaves the end an
// end (so that the task still loops the clip, or sends its clip-ended event and webhooks); the
// others end it as they would while playing.
TEST(RawPlayerTest, CommandsQueuedAtTheEndOfTheFile) {
    struct Case {
        const char* what;
        std::vector<QzmCommand> queued;
        RawResult::Kind kind;
    } cases[] = {
        {"nothing", {}, RawResult::Kind::Ended},
        {"SetEnd", {QzmCommand{SetEndCmd{1.0}}}, RawResult::Kind::Ended},
        {"MixClip", {QzmCommand{MixClipCmd{}}}, RawResult::Kind::Ended},
        {"StopMixClip", {QzmCommand{StopMixClipCmd{"m"}}}, RawResult::Kind::Ended},
        {"Pause", {QzmCommand{PauseCmd{}}}, RawResult::Kind::Paused},
        {"Stop", {QzmCommand{StopCmd{}}}, RawResult::Kind::Stopped},
        {"Reconfigure", {QzmCommand{ReconfigureCmd{}}}, RawResult::Kind::Stopped},
        {"Play of the same file from 0", {raw_play_of("/clips/a.mp4", 0.0)}, RawResult::Kind::NextPlay},
        {"SetEnd then Pause", {QzmCommand{SetEndCmd{}}, QzmCommand{PauseCmd{}}}, RawResult::Kind::Paused},
        {"MixClip then Stop", {QzmCommand{MixClipCmd{}}, QzmCommand{StopCmd{}}}, RawResult::Kind::Stopped},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawFixture fx({30, 1});
        fx.decoded(10, false);
        fx.no_audio();
        // The decoder closes its channel at 400 ms, with the commands already queued behind.
        fx.io.at(milliseconds(400), [f = fx.in.frames] { f->close(); });
        for (auto& cmd : c.queued) fx.io.command_at(milliseconds(400), cmd);
        auto r = fx.run();
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(fx.sink.video().size(), 10u);
        EXPECT_TRUE(fx.io.commands_.empty());
        if (c.kind == RawResult::Kind::Ended || c.kind == RawResult::Kind::Paused) {
            EXPECT_EQ(r.last_frame.at(0), 10);
        }
        if (c.kind == RawResult::Kind::NextPlay) {
            ASSERT_TRUE(r.play);
        }
    }
}

TEST(RawPlayerTest, StartDrainKeepsTheNewestPlay) {
    VirtualIo io;
    PlayCmd current;
    current.path = "/clips/a.mp4";
    PlayCmd b = current;
    b.path = "/clips/b.mp4";
    io.command_at(milliseconds(0), QzmCommand{b});
    io.command_at(milliseconds(0), QzmCommand{current});
    auto r = drain_raw_start(io, current);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RawResult::Kind::Restart);

    VirtualIo io2;
    io2.command_at(milliseconds(0), QzmCommand{PauseCmd{}});
    io2.command_at(milliseconds(0), QzmCommand{StopCmd{}});
    EXPECT_FALSE(drain_raw_start(io2, current));  // the pause ends the drain and is dropped
    EXPECT_EQ(io2.commands_.size(), 1u);

    VirtualIo io3;
    io3.command_at(milliseconds(0), QzmCommand{ReconfigureCmd{}});
    r = drain_raw_start(io3, current);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RawResult::Kind::Stopped);
}

// The send thread on a link that holds each frame until the test lets it go (no timing).
TEST(VideoSendThreadTest, NothingIsTakenWhileAFrameIsGoingOutAndAStoppedClipsWaitingFramesAreDropped) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::pair<std::uint64_t, bool>> got;  // (timestamp, UDP only)
    auto held = [&](bool udp) {
        return [&, udp](std::uint64_t ts, const RawFrame&) {
            std::unique_lock lock(mu);
            got.emplace_back(ts, udp);
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        };
    };
    {
        VideoSendThread thread(held(false), held(true));
        ASSERT_TRUE(thread.try_queue_udp(1, frame(1)));  // idle: taken
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return !got.empty(); });
        }
        EXPECT_FALSE(thread.try_queue_udp(2, frame(2)));  // a frame is going out
        EXPECT_FALSE(thread.try_queue(3, frame(3)));      // nor a clip's: it would wait behind it
        thread.queue(4, frame(4));                        // the blocking hand-over queues
        thread.drop_queued();
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
        thread.wait_idle();
        EXPECT_TRUE(thread.try_queue(6, frame(6)));  // idle again: taken
    }  // the destructor lets frame 6 go out
    const std::vector<std::pair<std::uint64_t, bool>> want = {{1, true}, {6, false}};
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ruze::qzm_sender
