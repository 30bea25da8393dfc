// The program sender task on a virtual clock with a recording link and scripted clip players:
// idle ticks, commands while idle, what follows each clip outcome, the paused loop, the raw
// fallback, reconfiguration and the audio-only path.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <unordered_map>

#include "playback/preview_frame.h"
#include "qzm_sender/program_sender.h"
#include "sender_fixture.h"

namespace {

using namespace qzs_test;
using namespace std::chrono_literals;

// An NV12 frame of this size takes 64 * 36 * 3 / 2 = 3456 bytes.
constexpr std::uint32_t W = 64, H = 36;

// One scripted clip: how long it plays before its outcome; a command meanwhile ends it by the
// players' common rules.
struct Script {
    // Virtual time from the start of the clip to its outcome. With 0ms the clip is over at the
    // instant it starts, as the failing clips below need.
    Nanos plays = 100ms;
    ClipOutcome outcome;
};

// One call of a player: the command it got, the virtual time of the call, and how many frames it
// was given to begin on. The encoded player is recorded with 0, since it is handed no frames.
struct Started {
    PlayCmd play;
    Nanos at;
    std::size_t start_frames;
};

// Runs the real sender task against fakes. Each hook in env records what it is given or answers
// from the tables here, which a test fills before run(). The hooks capture this, so a rig must
// stay where it was built.
struct ProgramRig {
    VirtualIo io;
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>(&io);
    std::vector<std::shared_ptr<RecordingLink>> created;
    std::vector<ruze::qzm::QzmSenderConfig> created_cfg;
    std::vector<std::vector<std::string>> old_ops_at_create;
    Events events;
    std::vector<std::string> log;
    std::deque<Script> scripts;
    std::vector<Started> started;
    std::unordered_map<std::string, bool> loop_table;
    std::unordered_map<std::string, float> volumes;
    std::unordered_map<std::string, std::vector<float>> audio_files;
    std::optional<EncoderChoice> encoder;
    ProgramTaskEnv env;
    std::optional<std::string> fatal;

    explicit ProgramRig(Nanos run) : io(run) {
        env.io = &io;
        env.held_sender = [] { return make_direct_held_sender(); };
        env.parts.identity = {"Prog", W, H, 0, 0};
        env.parts.sender_slot = std::make_shared<ruze::core::Locked<LinkPtr>>();
        env.parts.sender_slot->value = link;
        env.parts.detected_encoder = std::make_shared<ruze::core::Locked<std::optional<std::string>>>();
        env.parts.create_link = [this](const ruze::qzm::QzmSenderConfig& cfg) -> std::variant<LinkPtr, std::string> {
            auto l = std::make_shared<RecordingLink>(&io);
            // What the sender in use had been told by the time its replacement is made.
            old_ops_at_create.push_back(ops(created.empty() ? *link : *created.back()));
            // Added only after the snapshot above, which takes the last entry of created as the
            // sender being replaced. The other way round it would list the calls of the new, still
            // untouched link.
            created.push_back(l);
            created_cfg.push_back(cfg);
            return LinkPtr(l);
        };
        // The requested codec is ignored: the answer is whatever the test put in encoder. Left
        // empty, it plays the part of a machine on which no encoder works.
        env.parts.find_encoder = [this](std::uint8_t) { return encoder; };
        env.pending = std::make_shared<ruze::core::Locked<std::optional<ruze::core::QzmReconfig>>>();
        env.preview_frame = std::make_shared<ruze::playback::PreviewFrameSlot>();
        // A clip without an entry gives no answer, which differs from false: the loop flag in the
        // play command then decides.
        env.loop_flag = [this](const std::string& id) -> std::optional<bool> {
            auto it = loop_table.find(id);
            if (it == loop_table.end()) return std::nullopt;
            return it->second;
        };
        env.volume = [this](const std::string& id) {
            auto it = volumes.find(id);
            return it == volumes.end() ? 1.0f : it->second;
        };
        env.emit = [this](std::string_view n, std::string p) { events(n, std::move(p)); };
        env.log_error = [this](const std::string& l) { log.push_back(l); };
        // The frames are counted and then dropped, so a test tells a restart on prefetched frames
        // from one on the held frame by the number alone.
        env.raw = [this](ClipPlayerEnv& e, const PlayCmd& p, std::vector<Nv12Frame> frames) {
            return player(e, p, frames.size());
        };
        env.encoded = [this](ClipPlayerEnv& e, const PlayCmd& p) { return player(e, p, 0); };
        env.load_audio = [this](const std::string& path) {
            // The promise is fulfilled before its future is handed out, so no test waits for real
            // decoding. A path missing from audio_files yields a null clip, which stands for a
            // failed decode.
            std::promise<DecodedClip> done;
            auto it = audio_files.find(path);
            done.set_value(it == audio_files.end() ? nullptr : std::make_shared<const std::vector<float>>(it->second));
            return done.get_future().share();
        };
    }

    // Stands in for both the raw and the encoded player. It takes the next script and waits on the
    // virtual clock: if the time runs out first, the script's outcome is returned; if a command
    // ends the clip first, the outcome follows from that command and the script's own is lost.
    ClipOutcome player(ClipPlayerEnv& e, const PlayCmd& p, std::size_t frames) {
        started.push_back({p, io.elapsed(), frames});
        // Comes before a script is taken, so a start that a waiting command ends at once leaves
        // its script for the next start.
        if (auto o = drain_at_start(io, p)) return *o;
        // With no script left the clip lasts an hour, far beyond the run of any test here, so in
        // practice it plays until a command or the close of the queue ends it.
        Script s = scripts.empty() ? Script{1h, ClipOutcome{ClipOutcome::Stopped{}}} : scripts.front();
        if (!scripts.empty()) scripts.pop_front();
        e.sender->mark_shm_active();
        // Fixed once, outside the loop: a command that does not end the clip, such as SetEndCmd,
        // goes round again without making the clip play longer.
        const TimePoint until = io.now() + s.plays;
        for (;;) {
            Received r = io.recv_until(until);
            if (r.timed_out()) return s.outcome;
            if (r.closed()) return ClipOutcome{ClipOutcome::Stopped{}};
            // Compares the running clip with the new one, so the same file from 0 and a different
            // file can lead to different outcomes.
            if (auto* np = std::get_if<PlayCmd>(&r.command.message)) return outcome_of_new_play(p, *np);
            if (std::holds_alternative<PauseCmd>(r.command.message)) return ClipOutcome{ClipOutcome::Paused{frame(7)}};
            // A reconfiguration ends the clip just as a stop does; applying the pending settings
            // is left to the task, after the player has returned.
            if (std::holds_alternative<StopCmd>(r.command.message) || std::holds_alternative<ReconfigureCmd>(r.command.message))
                return ClipOutcome{ClipOutcome::Stopped{}};
        }
    }
    static Nv12Frame frame(std::uint8_t fill) { return Nv12Frame(W * H * 3 / 2, fill); }

    void run() { fatal = run_program_sender(env); }
    // Gives the names of the calls without their times or data, so that a whole sequence can be
    // compared as one list.
    std::vector<std::string> ops(const RecordingLink& l) const {
        std::vector<std::string> out;
        for (auto& c : l.calls) out.push_back(c.op);
        return out;
    }
};

// The id differs from the path, so a test sees which of the two an event carries. The loop start
// of 1.5 differs from the start positions used in the tests, so a loop cannot be mistaken for a
// plain restart.
PlayCmd play(const std::string& path, double start = 0.0, bool loop = false) {
    PlayCmd p;
    p.path = path;
    p.clip_id = "id:" + path;
    p.start_secs = start;
    p.loop_start_secs = 1.5;
    p.loop_enabled = loop;
    return p;
}

TEST(ProgramSender, IdleTicksFirstBlackFrameThenHeartbeatsAndSilenceWhileSomeoneListens) {
    struct Case {
        const char* what;
        std::uint32_t udp, shm;
        Nanos tick;
        bool silence;
    } cases[] = {
        {"a ring reader", 0, 1, kIdleTickFast, true},
        {"a UDP receiver", 1, 0, kIdleTickFast, true},
        {"nobody", 0, 0, kIdleTickSlow, false},
    };
    // Either kind of listener is enough for the fast tick and for silence; with neither, the slow
    // tick goes on without audio.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRig rig(3s);
        rig.link->udp = c.udp;
        rig.link->shm = c.shm;
        rig.run();
        auto video = rig.link->of("video");
        // Exactly one picture for the whole idle run: later ticks send heartbeats instead of
        // repeating it.
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0].at, c.tick);
        // Timestamps count nanoseconds from the start of the run, so the frame sent on the first
        // tick carries the length of one tick.
        EXPECT_EQ(video[0].ts, std::uint64_t(c.tick.count()));
        EXPECT_EQ(video[0].bytes, W * H * 3 / 2);
        // The first byte is luma, and 16 is black in limited-range video.
        EXPECT_EQ(video[0].first_byte, 16);
        auto beats = rig.link->of("heartbeat");
        ASSERT_GE(beats.size(), 5u);
        // The first tick went to the black frame, so heartbeat 0 falls on tick 2, heartbeat 1 on
        // tick 3, and so on without drift.
        for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i].at, c.tick * (i + 2)) << i;
        auto audio = rig.link->of("audio");
        // One block of silence goes with each heartbeat, none with the black frame; that is why
        // the first block below is stamped with the second tick.
        EXPECT_EQ(audio.size(), c.silence ? beats.size() : 0u);
        if (!audio.empty()) {
            EXPECT_EQ(audio[0].samples, std::vector<float>(3200, 0.0f));
            EXPECT_EQ(audio[0].ts, std::uint64_t((c.tick * 2).count()));
        }
    }
}

TEST(ProgramSender, CommandsOtherThanPlayChangeNothingWhileIdle) {
    // An undisturbed run of the same length is the yardstick. The calls must match it in order and
    // in time, so a command that merely shifted the next tick would be noticed too.
    ProgramRig quiet(2s);
    quiet.run();
    ProgramRig rig(2s);
    rig.io.at(100ms, PauseCmd{});
    rig.io.at(200ms, StopCmd{});
    rig.io.at(300ms, SetEndCmd{2.0});
    rig.io.at(400ms, MixClipCmd{std::nullopt, "/a", "a", 0, 0, false});
    rig.io.at(600ms, StopMixClipCmd{"a"});
    rig.io.at(700ms, ReconfigureCmd{});  // nothing pending
    rig.run();
    EXPECT_EQ(rig.ops(*rig.link), quiet.ops(*quiet.link));
    for (std::size_t i = 0; i < rig.link->calls.size(); ++i) EXPECT_EQ(rig.link->calls[i].at, quiet.link->calls[i].at);
    EXPECT_TRUE(rig.created.empty());
    EXPECT_TRUE(rig.events.list.empty());
}

TEST(ProgramSender, EncodedSenderSendsItsBlackFrameToTheRingAndRecordsItsEncoder) {
    ProgramRig rig(1s);
    rig.env.codec = 1;
    rig.encoder = EncoderChoice{"libx264", false, 1};
    rig.run();
    // With an encoder in use the picture takes the ring call alone; the raw video call must stay
    // unused.
    EXPECT_EQ(rig.link->of("shm_frame").size(), 1u);
    EXPECT_TRUE(rig.link->of("video").empty());
    EXPECT_EQ(rig.env.parts.detected_encoder->value, std::optional<std::string>("libx264"));
}

TEST(ProgramSender, NoWorkingEncoderRebuildsTheSenderRaw) {
    ProgramRig rig(1s);
    // A codec is asked for while rig.encoder stays empty, which forces the fallback.
    rig.env.codec = 2;
    rig.env.fec_n = 4;
    rig.run();
    // No picture or heartbeat reaches the first sender: the fallback is settled before the first
    // idle tick.
    EXPECT_EQ(rig.ops(*rig.link), (std::vector<std::string>{"end", "stop"}));
    ASSERT_EQ(rig.created.size(), 1u);
    EXPECT_EQ(rig.created_cfg[0].codec, 0);
    // Only the codec falls back to 0; the error correction setting and the name carry over to the
    // new sender.
    EXPECT_EQ(rig.created_cfg[0].fec_n, 4);
    EXPECT_EQ(rig.created_cfg[0].name, "Prog");
    // The shared slot must point at the replacement, or whoever reads it would go on using a
    // stopped sender.
    EXPECT_EQ(rig.env.parts.sender_slot->value, rig.created[0]);
    EXPECT_EQ(rig.created[0]->of("video").size(), 1u);  // the raw black frame
    EXPECT_FALSE(rig.env.parts.detected_encoder->value);
}

TEST(ProgramSender, EndedClipEmitsItsEndOrLoopsFromTheLoopStartWithTheHeldFrame) {
    struct Case {
        const char* what;
        bool loop_in_play;
        std::optional<bool> table;
        bool loops;
    } cases[] = {
        {"no loop", false, std::nullopt, false},
        {"loop", true, std::nullopt, true},
        {"table says no", true, false, false},
        {"table says yes", false, true, true},
    };
    // The last two cases set the table against the flag in the play command, and the table wins
    // both times.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRig rig(1s);
        rig.scripts.push_back({100ms, ClipOutcome{ClipOutcome::Ended{ProgramRig::frame(9)}}});
        // Ends the second round of a looping clip. Stopped raises no end event, so the check for
        // an empty event list holds although the clip does finish.
        rig.scripts.push_back({100ms, ClipOutcome{ClipOutcome::Stopped{}}});
        if (c.table) rig.loop_table["id:/v.mp4"] = *c.table;
        rig.io.at(10ms, play("/v.mp4", 0.5, c.loop_in_play));
        rig.run();
        if (c.loops) {
            ASSERT_EQ(rig.started.size(), 2u);
            // The clip starts at 10 ms, plays for 100 ms and starts again after the loop gap.
            EXPECT_EQ(rig.started[1].at, 10ms + 100ms + kLoopGap);
            // The restart uses the loop start of 1.5, not the 0.5 the clip was first played from.
            EXPECT_EQ(rig.started[1].play.start_secs, 1.5);
            // The single frame is the last one shown, handed back in the Ended outcome.
            EXPECT_EQ(rig.started[1].start_frames, 1u);
            EXPECT_TRUE(rig.events.payloads("qzm-clip-ended").empty());
        } else {
            ASSERT_EQ(rig.started.size(), 1u);
            EXPECT_EQ(rig.events.payloads("qzm-clip-ended"), (std::vector<std::string>{"\"id:/v.mp4\""}));
            // Back to idle: the stream ended, then one black frame a tick later.
            auto video = rig.link->of("video");
            // The clip began before the first idle tick was due, so no black frame went out ahead
            // of it.
            ASSERT_EQ(video.size(), 1u);
            EXPECT_EQ(video[0].at, 110ms + kIdleTickSlow);
        }
    }
}

TEST(ProgramSender, LoopingRawClipRestartsOnItsPrefetchedLoopStart) {
    struct Prefetch {
        std::string path;
        double loop_start;
        std::uint32_t w, h;
    };
    struct Case {
        const char* what;
        bool loop;
        bool encoded;
        bool ready;
        std::size_t frames;  // what the prefetch gives
        // One for each start of a looping raw clip, hence 2 here: the first play, and the restart,
        // which prepares the round after it.
        std::size_t prefetches;
        std::size_t start_frames;  // of the restart
    } cases[] = {
        {"prefetched frames lead the restart", true, false, true, 3, 2, 3},
        {"an empty prefetch leaves the held frame", true, false, true, 0, 2, 1},
        {"a prefetch not done yet leaves the held frame", true, false, false, 3, 2, 1},
        {"no loop, no prefetch", false, false, true, 3, 0, 0},
        {"an encoded sender does not prefetch", true, true, true, 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRig rig(1s);
        std::vector<Prefetch> asked;
        std::vector<std::promise<std::vector<Nv12Frame>>> pending;
        pending.reserve(4);
        rig.env.prefetch = [&](const std::string& path, double loop_start, std::uint32_t w, std::uint32_t h) {
            asked.push_back({path, loop_start, w, h});
            pending.emplace_back();
            auto f = pending.back().get_future();
            // In the ready cases the value is there before the task gets the future. Otherwise the
            // future is still open at the loop point, and the restart must go ahead without
            // waiting for it.
            if (c.ready) pending.back().set_value(std::vector<Nv12Frame>(c.frames, ProgramRig::frame(5)));
            return f;
        };
        if (c.encoded) {
            rig.env.codec = 1;
            rig.encoder = EncoderChoice{"libx264", false, 1};
        }
        rig.scripts.push_back({100ms, ClipOutcome{ClipOutcome::Ended{ProgramRig::frame(9)}}});
        rig.scripts.push_back({100ms, ClipOutcome{ClipOutcome::Stopped{}}});
        rig.io.at(10ms, play("/v.mp4", 0.5, c.loop));
        rig.run();
        ASSERT_EQ(asked.size(), c.prefetches);
        for (const auto& a : asked) {
            EXPECT_EQ(a.path, "/v.mp4");
            EXPECT_EQ(a.loop_start, 1.5);
            EXPECT_EQ(a.w, W);
            EXPECT_EQ(a.h, H);
        }
        if (c.loop) {
            // Encoded players take no start frames; raw ones restart on what the rule gave.
            ASSERT_EQ(rig.started.size(), 2u);
            EXPECT_EQ(rig.started[1].start_frames, c.start_frames);
        }
        // A promise accepts a value once and throws on a second, so only those left open above are
        // filled.
        for (auto& p : pending)
            if (!c.ready) p.set_value({});
    }
}

TEST(ProgramSender, AnotherClipDropsThePrefetchOfTheOneBefore) {
    ProgramRig rig(1s);
    std::vector<std::string> asked;
    std::vector<std::promise<std::vector<Nv12Frame>>> pending;
    pending.reserve(4);
    rig.env.prefetch = [&](const std::string& path, double, std::uint32_t, std::uint32_t) {
        asked.push_back(path);
        pending.emplace_back();
        auto f = pending.back().get_future();
        // Four frames for the first clip against one held frame: the count at the end shows at
        // once if the wrong list was used.
        if (path == "/v.mp4") pending.back().set_value(std::vector<Nv12Frame>(4, ProgramRig::frame(1)));
        return f;
    };
    // Lasts until the play at 50 ms replaces it, so this clip never reaches its own loop point.
    rig.scripts.push_back({1h, ClipOutcome{ClipOutcome::Stopped{}}});
    rig.scripts.push_back({100ms, ClipOutcome{ClipOutcome::Ended{ProgramRig::frame(9)}}});
    rig.scripts.push_back({100ms, ClipOutcome{ClipOutcome::Stopped{}}});
    rig.io.at(10ms, play("/v.mp4", 0.0, true));
    rig.io.at(50ms, play("/w.mp4", 0.0, true));
    rig.run();
    // The second clip has a prefetch of its own (not done at its loop point); the first one's
    // list is never used for it.
    ASSERT_EQ(asked, (std::vector<std::string>{"/v.mp4", "/w.mp4", "/w.mp4"}));
    ASSERT_EQ(rig.started.size(), 3u);
    EXPECT_EQ(rig.started[2].play.path, "/w.mp4");
    EXPECT_EQ(rig.started[2].start_frames, 1u);
    // Starts at 1 because the promise of the first clip already has its value.
    for (std::size_t i = 1; i < pending.size(); ++i) pending[i].set_value({});
}

TEST(ProgramSender, NewPlaysWhilePlayingRestartOrMoveOn) {
    // Without scripts each clip runs until the next play arrives, so the starts depend on the
    // commands alone.
    ProgramRig rig(2s);
    rig.io.at(10ms, play("/a.mp4", 3.0));
    rig.io.at(50ms, play("/a.mp4", 0.0));  // same file from 0: restart
    rig.io.at(200ms, play("/b.mp4", 2.0));  // another: next play
    rig.run();
    ASSERT_EQ(rig.started.size(), 3u);
    EXPECT_EQ(rig.started[1].at, 50ms + kNextClipGap);
    EXPECT_EQ(rig.started[1].play.path, "/a.mp4");
    EXPECT_EQ(rig.started[1].play.start_secs, 0.0);
    EXPECT_EQ(rig.started[2].at, 200ms + kNextClipGap);
    EXPECT_EQ(rig.started[2].play.path, "/b.mp4");
    EXPECT_EQ(rig.started[2].play.start_secs, 2.0);
    EXPECT_EQ(rig.link->of("end").size(), 2u + 1u);  // between the clips, and when the queue closes
}

TEST(ProgramSender, FailingLoopedClipRetriesEvery35msAndLogsAtARateLimit) {
    ProgramRig rig(12s);
    // One start every 35 ms over 12 s makes about 342 starts, so the scripts do not run out and
    // more than 300 starts can be demanded.
    for (int i = 0; i < 1000; ++i) rig.scripts.push_back({0ms, ClipOutcome{ClipOutcome::Failed{"broken"}}});
    rig.io.at(0ms, play("/bad.mp4", 0.0, true));
    rig.run();
    ASSERT_GT(rig.started.size(), 300u);
    EXPECT_EQ(rig.started[2].at - rig.started[1].at, kLoopGap);
    // One line at once, then one with the count every 5 s: not one per retry.
    ASSERT_EQ(rig.log.size(), 3u);
    EXPECT_EQ(rig.log[0], "[QZM] error for '/bad.mp4': broken");
    EXPECT_NE(rig.log[1].find("more times since the last report"), std::string::npos);
    // A looping clip that fails is tried again, so as far as listeners know it has not ended.
    EXPECT_TRUE(rig.events.payloads("qzm-clip-ended").empty());
}

TEST(ProgramSender, FailedClipWithoutLoopStillReportsItsEnd) {
    ProgramRig rig(1s);
    rig.scripts.push_back({0ms, ClipOutcome{ClipOutcome::Failed{"no frames decoded from '/x'"}}});
    rig.io.at(0ms, play("/x"));
    rig.run();
    EXPECT_EQ(rig.log.size(), 1u);
    // Whoever waits for the end of a clip must hear of it even when nothing could be played.
    EXPECT_EQ(rig.events.payloads("qzm-clip-ended").size(), 1u);
}

TEST(ProgramSender, PauseHoldsTheFrameUntilAPlayOrStop) {
    ProgramRig rig(1s);
    rig.io.at(10ms, play("/v.mp4"));
    rig.io.at(50ms, PauseCmd{});
    rig.io.at(200ms, PauseCmd{});  // still paused
    rig.io.at(210ms, SetEndCmd{});
    rig.io.at(400ms, StopCmd{});
    rig.run();
    // Full sends and resends are separate calls: the held frame goes out once as video, then
    // repeatedly as video_udp.
    auto held = rig.link->of("video");
    ASSERT_GE(held.size(), 2u);
    EXPECT_EQ(held[0].at, 50ms);
    EXPECT_EQ(held[0].first_byte, 7);
    auto resent = rig.link->of("video_udp");
    // Every 33 ms from the pause to the stop, the extra commands resend nothing.
    EXPECT_EQ(resent.size(), std::size_t((400ms - 50ms) / kPausedResend));
    // The instants stay on the grid laid down by the pause at 50 ms; the commands at 200 and 210
    // ms do not start a new interval.
    for (std::size_t i = 0; i < resent.size(); ++i) EXPECT_EQ(resent[i].at, 50ms + kPausedResend * (i + 1));
    EXPECT_EQ(rig.link->of("end").size(), 1u);  // the stop ends the stream once
    EXPECT_EQ(held.back().first_byte, 16);  // and idle sends one black frame
    EXPECT_EQ(held.back().at, 400ms + kIdleTickSlow);
    // Two pauses and a stop, yet the level is reported as zero just once.
    EXPECT_EQ(rig.events.payloads("qzm-audio-level"), (std::vector<std::string>{"0.0"}));
}

TEST(ProgramSender, PlayWhilePausedStartsIt) {
    ProgramRig rig(1s);
    rig.io.at(10ms, play("/v.mp4"));
    rig.io.at(50ms, PauseCmd{});
    rig.io.at(300ms, play("/w.mp4", 1.0));
    rig.run();
    ASSERT_EQ(rig.started.size(), 2u);
    // Leaving a pause for a new clip keeps the same gap as going from clip to clip.
    EXPECT_EQ(rig.started[1].at, 300ms + kNextClipGap);
    EXPECT_EQ(rig.started[1].play.path, "/w.mp4");
}

TEST(ProgramSender, ReconfigurationIsAppliedFromIdleAndFromAStopNeverMidClip) {
    // The settings wait in the slot from the start of the run, but take effect only after the
    // command at 100 ms: the clip still starts on the old sender, as its recorded calls show.
    ProgramRig rig(2s);
    rig.io.at(10ms, play("/v.mp4"));
    // The settings command fills the slot and queues Reconfigure; the clip stops first.
    rig.env.pending->value = ruze::core::QzmReconfig{6000, 60, 0, 8};
    rig.io.at(100ms, ReconfigureCmd{});
    rig.run();
    ASSERT_EQ(rig.created.size(), 1u);
    EXPECT_EQ(rig.created_cfg[0].fec_n, 8);
    EXPECT_EQ(rig.created_cfg[0].codec, 0);
    EXPECT_EQ(rig.env.parts.sender_slot->value, rig.created[0]);
    // The settings are taken out of the slot when applied, so a further ReconfigureCmd would find
    // nothing to do.
    EXPECT_FALSE(rig.env.pending->value);
    // The old sender's stream ended before the new one took over; idle goes on with the new one.
    EXPECT_EQ(rig.ops(*rig.link), (std::vector<std::string>{"active", "end", "stop"}));
    // Retired (control thread joined, ring closed) before the new sender was made, so that the
    // new one gets the ring.
    EXPECT_EQ(rig.old_ops_at_create[0], rig.ops(*rig.link));
    // The new sender begins idle from scratch and needs a black frame of its own.
    EXPECT_EQ(rig.created[0]->of("video").size(), 1u);
    // A clip cut short by new settings counts as stopped, not as ended.
    EXPECT_TRUE(rig.events.payloads("qzm-clip-ended").empty());
}

TEST(ProgramSender, AudioOnlyPlayOnTheProgramSenderSendsBlocksOnItsSchedule) {
    ProgramRig rig(1s);
    // 9700 samples make three full blocks of 3200 and a rest of 100.
    rig.audio_files["/a.wav"] = std::vector<float>(3200 * 3 + 100, 0.5f);
    rig.volumes["id:/a.wav"] = 0.5f;
    PlayCmd p = play("/a.wav");
    p.audio_only = true;
    rig.io.at(10ms, p);
    rig.run();
    auto blocks = rig.link->of("audio");
    ASSERT_GE(blocks.size(), 4u);
    // Each block is timed from the start of the clip, not from the block before it, so delays
    // cannot add up.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(blocks[k].at, 10ms + Nanos(k * kBlockNs)) << k;
    // The last block is sent at its real length and is not padded with silence.
    EXPECT_EQ(blocks[3].samples.size(), 100u);
    // A sample of 0.5 at volume 0.5 leaves as 0.25, and the level reported below is taken after
    // the volume too.
    EXPECT_FLOAT_EQ(blocks[0].samples[0], 0.25f);
    EXPECT_EQ(rig.events.payloads("qzm-clip-ended"), (std::vector<std::string>{"\"id:/a.wav\""}));
    EXPECT_EQ(rig.events.payloads("qzm-audio-level").front(), "0.25");
}

TEST(ProgramSender, AudioOnlyClipThatCannotBeDecodedFails) {
    // The path has no entry in audio_files, so the decode yields null. Without a loop there is no
    // retry, and the error is logged once.
    ProgramRig rig(500ms);
    PlayCmd p = play("/missing.wav");
    p.audio_only = true;
    rig.io.at(0ms, p);
    rig.run();
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_EQ(rig.log[0], "[QZM] error for '/missing.wav': failed to decode /missing.wav");
}

// The idle and paused pictures leave on their own thread: the task is free at once, a resend is
// skipped while a frame is going out, and drain() returns once all went out.
TEST(ProgramSender, HeldPicturesGoOutOnTheirOwnThreadInOrder) {
    // Holds each picture inside the link until the test opens the gate, which lets the test decide
    // how long the sending thread is busy. It has no virtual clock, since real threads are at work
    // here.
    struct GatedLink : RecordingLink {
        GatedLink() : RecordingLink(nullptr) {}
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int entered = 0;
        void send_video_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override {
            {
                std::unique_lock lock(mu);
                ++entered;
                // Wakes the test, which waits on the same condition variable for entered to
                // change; the predicates on both sides keep a wake-up meant for the other from
                // counting.
                cv.notify_all();
                cv.wait(lock, [&] { return open; });
            }
            // Recorded after the lock is released, on the sending thread. The test may therefore
            // read calls only once drain() has returned.
            RecordingLink::send_video_frame(ts, f);
        }
    };
    auto link = std::make_shared<GatedLink>();
    auto held = make_threaded_held_sender();
    held->send(link, 1, Nv12Frame(8, 1), false);  // returns while the link holds it
    {
        std::unique_lock lock(link->mu);
        // Makes sure picture 1 is inside the link before the resend arrives; otherwise the sender
        // might not be busy yet and the skip would not be tested.
        link->cv.wait(lock, [&] { return link->entered == 1; });
    }
    held->send(link, 2, Nv12Frame(8, 2), true);   // a resend while busy: skipped
    held->send(link, 3, Nv12Frame(8, 3), false);  // waits its turn
    {
        std::lock_guard lock(link->mu);
        // The gate stays open, so picture 3 passes without stopping.
        link->open = true;
    }
    link->cv.notify_all();
    held->drain();
    // Timestamps 1 and 3 remain: the resend stamped 2 was dropped for good, not put off.
    ASSERT_EQ(link->calls.size(), 2u);
    EXPECT_EQ(link->calls[0].op, "video");
    EXPECT_EQ(link->calls[0].ts, 1u);
    EXPECT_EQ(link->calls[1].op, "video");
    EXPECT_EQ(link->calls[1].ts, 3u);
}

}  // namespace
