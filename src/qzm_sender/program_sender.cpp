/*
 * Runs the picture output of one link: a task thread takes commands from its queue and moves
 * between idling, playing a clip and holding a paused picture. A clip player, or the audio-only
 * loop here, returns an outcome, and that outcome decides whether the stream ends, the clip loops,
 * another follows or the task idles again. Held pictures go out through a separate sender that
 * must be drained before a stream ends or the link is replaced. Loop starts are decoded ahead on
 * detached threads and handed back through futures.
 */
#include "qzm_sender/program_sender.h"

#include "core/detached_threads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/thread_priority.h"

#include "model/json.h"
#include "playback/encoder.h"
#include "playback/preview_frame.h"
#include "playback/probes.h"

namespace ruze::qzm_sender {

// NV12 holds a full luma plane and then half as many chroma values, so 1920 x 1080 gives 2,073,600
// + 1,036,800 = 3,110,400. Everything starts at 128, neutral chroma, and the luma part is then
// overwritten with 16, video black. The width is widened first so that the product is not computed
// in 32 bits.
Nv12Frame make_black_frame(std::uint32_t width, std::uint32_t height) {
    const std::size_t luma = std::size_t(width) * height;
    Nv12Frame f(luma + luma / 2, 128);
    std::fill(f.begin(), f.begin() + std::ptrdiff_t(luma), 16);
    return f;
}

std::shared_ptr<core::FramePool> make_nv12_pool(std::uint32_t width, std::uint32_t height) {
    const std::size_t bytes = playback::nv12_bytes(width, height);
    return std::make_shared<core::FramePool>(bytes, core::spare_within(bytes, kNv12PoolSpare, 10, kNv12PoolBudget),
                                             true);
}

namespace {
// Starts the decode on a detached thread and returns at once. The future comes from a promise, so
// a caller may drop it without waiting for the decode. An empty list stands for any failure.
PrefetchedFrames prefetch_into(const std::string& path, double loop_start_secs, std::uint32_t width,
                               std::uint32_t height, std::shared_ptr<core::FramePool> pool) {
    std::promise<std::vector<Nv12Frame>> done;
    PrefetchedFrames result = done.get_future();
    try {
        core::start_detached("loop prefetch", [path, loop_start_secs, width, height, pool = std::move(pool),
                                               done = std::move(done)]() mutable {
            // As the clip's own decoder: not at the real-time priority of the pacing thread that
            // starts it, which it would keep off its core while it decodes.
            core::raise_thread_priority("[QZM] loop prefetch", false);
            std::vector<Nv12Frame> frames;
            try {
                // The thread's closure shares ownership of the pool, so the plain pointer stays
                // valid for the whole decode.
                frames = playback::qzm_blocking_decode(path, loop_start_secs, width, height, pool.get());
            } catch (...) {
                frames.clear();  // a failed prefetch only means the loop restarts on the held frame
            }
            done.set_value(std::move(frames));
        });
    } catch (const std::system_error&) {
        // The first promise was already moved into the closure that never ran, so a fresh one
        // delivers the empty list.
        std::promise<std::vector<Nv12Frame>> none;
        none.set_value({});
        return none.get_future();
    }
    return result;
}
}  // namespace

PrefetchedFrames prefetch_qzm_frames(const std::string& path, double loop_start_secs, std::uint32_t width,
                                     std::uint32_t height) {
    return prefetch_into(path, loop_start_secs, width, height, nullptr);
}

// The returned function keeps the pool alive and hands each decode its own share, so a decode may
// outlast the function itself.
Prefetcher pooled_prefetcher(std::shared_ptr<core::FramePool> pool) {
    return [pool = std::move(pool)](const std::string& path, double at, std::uint32_t w, std::uint32_t h) {
        return prefetch_into(path, at, w, h, pool);
    };
}

// Logs a failure at once when its path or text differs from the last one logged, and otherwise at
// most once per interval. If one failure comes five times and only the fifth falls after the
// interval, the first is logged, three are counted, and the fifth line says "3 more times". A
// different failure in between discards the count.
void FailureLog::failed(const std::string& path, const std::string& error, TimePoint now, const LogFn& log) {
    std::string key = path + '\n' + error;
    if (key == key_ && now - last_ < every_) {
        ++repeats_;
        return;
    }
    std::string line = "[QZM] error for '" + path + "': " + error;
    if (key == key_ && repeats_ > 0) line += " (" + std::to_string(repeats_) + " more times since the last report)";
    log(line);
    key_ = std::move(key);
    last_ = now;
    repeats_ = 0;
}

namespace {

// Sends on the calling thread, so a send is over when it returns and there is nothing to drain.
class DirectHeldSender final : public HeldFrameSender {
public:
    void send(LinkPtr link, std::uint64_t ts, Nv12Frame frame, bool udp_only) override {
        if (udp_only)
            link->send_video_frame_udp(ts, frame);
        else
            link->send_video_frame(ts, frame);
    }
    void drain() override {}
};

// Hands frames to one worker thread, so that a slow send does not hold up the task's command loop.
// The mutex guards the queue and both flags. The one condition variable wakes the worker for new
// items and drain() for finished ones, hence notify_all throughout. The destructor lets the worker
// send what is queued before it joins.
class ThreadedHeldSender final : public HeldFrameSender {
public:
    ThreadedHeldSender() : thread_([this] { run(); }) {}
    ~ThreadedHeldSender() override {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void send(LinkPtr link, std::uint64_t ts, Nv12Frame frame, bool udp_only) override {
        {
            std::lock_guard lock(mu_);
            // A repeat for UDP is dropped while any frame waits or is being sent, so repeats of a
            // held picture cannot pile up behind a slow link. Other frames are queued without this
            // check.
            if (udp_only && (busy_ || !queue_.empty())) return;
            queue_.push_back({std::move(link), ts, std::move(frame), udp_only});
        }
        wake_.notify_all();
    }
    void drain() override {
        std::unique_lock lock(mu_);
        // An item being sent has already left the queue, so an empty queue alone would not mean
        // that everything has gone out.
        wake_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }

private:
    struct Item {
        LinkPtr link;
        std::uint64_t ts = 0;
        Nv12Frame frame;
        bool udp_only = false;
    };
    void run() {
        core::raise_thread_priority("[QZM] held frame send");
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;  // closing, and everything went out
            Item item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            // Sent without the lock, so that send() can queue meanwhile. The link is moved into
            // the call, so this thread's reference to it is gone before busy_ clears and drain()
            // returns.
            DirectHeldSender().send(std::move(item.link), item.ts, std::move(item.frame), item.udp_only);
            lock.lock();
            busy_ = false;
            wake_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool closing_ = false;
    std::thread thread_;  // last: started once the rest is made
};

// The state of one sender task, used from the task's thread alone; only held_ has a thread of its
// own. run() prepares link, pool and encoder, then stays in idle_loop(), which calls play_clip()
// for a Play and regains control when nothing more is to play. A bool result of false means that a
// rebuild failed and the task must end.
class ProgramTask {
public:
    explicit ProgramTask(ProgramTaskEnv env)
        : env_(std::move(env)),
          io_(*env_.io),
          held_(env_.held_sender ? env_.held_sender() : make_threaded_held_sender()) {}

    // Gives an error text when the raw fallback or a later rebuild fails, and nothing when the
    // command queue was closed.
    std::optional<std::string> run() {
        start_ = io_.now();
        {
            // The slot is locked just long enough to copy the link; the task then works with its
            // own copy in lf_.
            std::lock_guard lock(env_.parts.sender_slot->mutex);
            lf_.sender = env_.parts.sender_slot->value;
        }
        lf_.codec = env_.codec;
        lf_.bitrate_kbps = env_.bitrate_kbps;
        lf_.gop = env_.gop;
        black_ = make_black_frame(env_.parts.identity.width, env_.parts.identity.height);
        // Pool blocks must have the exact size of one picture, so a missing or differently sized
        // pool is replaced before any clip can use it.
        if (!env_.frame_pool || env_.frame_pool->block_bytes() != black_.size())
            env_.frame_pool = make_nv12_pool(env_.parts.identity.width, env_.parts.identity.height);
        if (lf_.codec != 0) {
            lf_.encoder = env_.parts.find_encoder(lf_.codec);
            if (!lf_.encoder) {
                // Without a usable encoder the output goes on as raw video on a new link; only a
                // failure to make that link ends the task.
                if (auto err = fall_back_to_raw()) return err;
            } else {
                std::lock_guard lock(env_.parts.detected_encoder->mutex);
                env_.parts.detected_encoder->value = describe_qzm_encoder(lf_.encoder);
            }
        }
        open_encoder_ahead();
        go_idle();
        idle_loop();
        return fatal_;
    }

private:
    // Time since the task started, not since the clip started. Clip players get the same origin as
    // task_start, so timestamps keep rising from one clip to the next and through idle time.
    std::uint64_t ts() const { return ns_between(start_, io_.now()); }
    bool encoded() const { return lf_.codec != 0; }
    void level_zero() {
        env_.emit("qzm-audio-level", model::json::number32_text(0.0f));
    }

    // lf_ changes only once the new link exists, so a failure leaves the old link and codec in
    // force.
    std::optional<std::string> fall_back_to_raw() {
        video_send_.reset();
        auto made = replace_link(env_.parts, *lf_.sender, 0, env_.fec_n);
        if (auto* err = std::get_if<std::string>(&made)) return "QzmSender::new fallback to RAW: " + *err;
        lf_.sender = std::get<LinkPtr>(made);
        lf_.codec = 0;
        return std::nullopt;
    }

    std::optional<core::QzmReconfig> take_pending() {
        if (!env_.pending) return std::nullopt;
        std::lock_guard lock(env_.pending->mutex);
        // Taking the request also clears it, so a second Reconfigure command for the same request
        // finds nothing and changes nothing.
        return std::exchange(env_.pending->value, std::nullopt);
    }

    // The stream ends after the task's own pictures have gone out.
    void end_stream() {
        held_->drain();
        lf_.sender->end_qzm_stream();
    }

    // False when the sender could not be rebuilt: the task stops.
    bool reconfigure(const core::QzmReconfig& taken) {
        // Queued pictures carry the old link, so they must be out before it is replaced.
        held_->drain();
        video_send_.reset();  // it holds the old link
        if (auto err = reconfigure_qzm_sender(taken, env_.parts, lf_)) {
            fatal_ = *err;
            return false;
        }
        open_encoder_ahead();
        return true;
    }

    // While the output idles, the encoder for a clip at the link's own rate (30/1) is opened, so
    // that the first fire does not wait for it.
    void open_encoder_ahead() {
        // Raw output has no encoder, and VAAPI encoders are not opened ahead.
        if (!env_.encoders || !lf_.encoder || lf_.encoder->vaapi) return;
        env_.encoders->open_ahead(playback::link_encoder_request(
            lf_.encoder->name, static_cast<int>(env_.parts.identity.width), static_cast<int>(env_.parts.identity.height),
            AVRational{30, 1}, lf_.bitrate_kbps, lf_.gop));
    }

    // After Stop (or Reconfigure) during a clip: a pending rebuild ends the stream itself.
    bool stop_output() {
        // This looks for a waiting request, not at the command that led here, so a plain Stop also
        // carries out a rebuild whose own command is still queued.
        if (auto taken = take_pending()) return reconfigure(*taken);
        end_stream();
        return true;
    }

    // Every return to idling passes here. It drops the prefetch without waiting for it, makes the
    // next tick send black again, and starts the tick schedule from now.
    void go_idle() {
        prefetch_ = {};
        idle_frame_sent_ = false;
        last_tick_ = io_.now();
    }

    // The first tick after a clip sends one black picture, and later ones only a heartbeat and,
    // for listeners, a block of silence. The black picture is raw NV12, so on an encoded link it
    // is written to shared memory alone.
    void idle_tick() {
        const std::uint64_t t = ts();
        if (!idle_frame_sent_) {
            if (encoded())
                lf_.sender->write_shm_frame(t, black_);
            else
                held_->send(lf_.sender, t, black_, false);
            idle_frame_sent_ = true;
            return;
        }
        lf_.sender->shm_heartbeat();
        if (lf_.sender->has_listeners()) {
            // Made once and reused: 3,200 floats are 1,600 stereo frames, or 33.3 ms at 48 kHz.
            static const std::vector<float> silence(kBlockFloats, 0.0f);
            lf_.sender->send_audio(t, silence);
        }
    }

    void idle_loop() {
        for (;;) {
            // Chosen anew on each pass, so a listener that appears or leaves changes the rate. The
            // deadline counts from the last tick and not from the last command, so frequent
            // commands do not put off the heartbeat.
            const Nanos period = lf_.sender->has_listeners() ? kIdleTickFast : kIdleTickSlow;
            const TimePoint deadline = last_tick_ + period;
            Received r = io_.recv_until(deadline);
            if (r.closed()) return;
            if (r.timed_out()) {
                // Absolute ticks; after a stall the schedule restarts from now instead of bursting.
                last_tick_ = io_.now() - deadline >= period ? io_.now() : deadline;
                idle_tick();
                continue;
            }
            if (auto* play = std::get_if<PlayCmd>(&r.command.message)) {
                if (!play_clip(std::move(*play))) return;
            } else if (std::holds_alternative<ReconfigureCmd>(r.command.message)) {
                if (auto taken = take_pending())
                    if (!reconfigure(*taken)) return;
            }
            // MixClip, StopMixClip, SetEnd, Pause and Stop change nothing while idle.
        }
    }

    bool loops(const PlayCmd& p) const {
        // The live loop flag wins over the one sent with the Play, so a change made during the
        // clip counts when it ends.
        if (auto f = env_.loop_flag(p.clip_id)) return *f;
        return p.loop_enabled;
    }

    // A looping raw clip gets its loop start decoded ahead, once per start.
    void maybe_prefetch(const PlayCmd& play) {
        // This reads the Play's own flag, not the live one: a loop switched on during the clip has
        // no prefetch and restarts on the last frame. A valid future means that one was already
        // started for this pass.
        if (!play.loop_enabled || play.audio_only || encoded() || prefetch_.valid() || !env_.prefetch) return;
        prefetch_ = env_.prefetch(play.path, play.loop_start_secs, env_.parts.identity.width,
                                  env_.parts.identity.height);
    }

    // The prefetched frames when they are there already; the prefetch is released either way.
    std::vector<Nv12Frame> take_prefetched() {
        std::vector<Nv12Frame> frames;
        // A zero wait only asks whether the decode is done. One still running is given up, so that
        // the loop restart is not delayed.
        if (prefetch_.valid() && prefetch_.wait_for(Nanos(0)) == std::future_status::ready) frames = prefetch_.get();
        prefetch_ = {};
        return frames;
    }

    ClipOutcome play_once(const PlayCmd& play, std::vector<Nv12Frame> start_frames) {
        // Started before the clip, so that the decode has the clip's whole length to finish.
        maybe_prefetch(play);
        if (play.audio_only) return audio_only_clip(play);
        ClipPlayerEnv env;
        env.io = &io_;
        env.sender = lf_.sender;
        env.width = env_.parts.identity.width;
        env.height = env_.parts.identity.height;
        env.black_frame = &black_;
        env.task_start = start_;
        env.emit = env_.emit;
        env.volume = env_.volume;
        env.preview_frame = env_.preview_frame;
        env.audio_cache = env_.audio_cache;
        env.encoder = lf_.encoder;
        env.bitrate_kbps = lf_.bitrate_kbps;
        env.gop = lf_.gop;
        env.encoders = env_.encoders;
        env.frame_pool = env_.frame_pool;
        // The encoder in force picks the player. Only the raw one takes the start frames.
        if (lf_.encoder) return env_.encoded(env, play);
        // One video send thread for the raw clips of a link, made anew with a new link.
        if (!video_send_ || video_send_->link != lf_.sender) {
            // The task lets go of the old send object before it makes the next, so that it does
            // not hold both at once.
            video_send_.reset();
            video_send_ = std::make_shared<LinkVideoSend>(lf_.sender);
        }
        env.video_send = video_send_;
        return env_.raw(env, play, std::move(start_frames));
    }

    // Plays `first` and whatever follows it; back to idle when it returns. False: the task ends.
    bool play_clip(PlayCmd first) {
        PlayCmd current = std::move(first);
        std::vector<Nv12Frame> start_frames;
        // Each pass plays one clip once. The outcome then either adjusts `current` and continues,
        // or leaves for idle.
        for (;;) {
            // The exchange empties start_frames, so they serve one start and cannot show up in a
            // later clip.
            ClipOutcome out = play_once(current, std::exchange(start_frames, {}));
            if (auto* next = std::get_if<ClipOutcome::NextPlay>(&out.v)) {
                end_stream();
                io_.sleep_for(kNextClipGap);
                current = std::move(next->play);
                prefetch_ = {};
                continue;
            }
            if (auto* re = std::get_if<ClipOutcome::Restart>(&out.v)) {
                end_stream();
                io_.sleep_for(kNextClipGap);
                // A restart keeps the path but takes the new id, end and loop values, and plays
                // from the beginning. The prefetch goes too, since the loop start may have moved.
                current.end_secs = re->end_secs;
                current.clip_id = std::move(re->clip_id);
                current.loop_start_secs = re->loop_start_secs;
                current.loop_enabled = re->loop_enabled;
                current.start_secs = 0.0;
                prefetch_ = {};
                continue;
            }
            if (auto* ended = std::get_if<ClipOutcome::Ended>(&out.v)) {
                end_stream();
                if (loops(current)) {
                    io_.sleep_for(kLoopGap);
                    start_frames = take_prefetched();
                    // With no prefetched frames ready, the last picture bridges the gap until the
                    // decoder delivers.
                    if (start_frames.empty()) start_frames.push_back(std::move(ended->last_frame));
                    // Only the first pass uses the Play's own start: with start 10 s and loop
                    // start 2 s, each later pass begins at 2 s.
                    current.start_secs = current.loop_start_secs;
                    continue;
                }
                // Reported here for a clip that ran out or failed without looping, but not for one
                // that was stopped, paused or replaced.
                env_.emit("qzm-clip-ended", model::json::quoted(current.clip_id));
                go_idle();
                return true;
            }
            if (auto* failed = std::get_if<ClipOutcome::Failed>(&out.v)) {
                // A looping clip that fails is tried again after each loop gap, so its errors go
                // through the limiter instead of straight to the log.
                failures_.failed(current.path, failed->error, io_.now(), env_.log_error);
                end_stream();
                if (loops(current)) {
                    io_.sleep_for(kLoopGap);
                    prefetch_ = {};
                    current.start_secs = current.loop_start_secs;
                    continue;
                }
                env_.emit("qzm-clip-ended", model::json::quoted(current.clip_id));
                go_idle();
                return true;
            }
            if (std::holds_alternative<ClipOutcome::Stopped>(out.v)) {
                level_zero();
                if (env_.preview_frame) playback::clear_preview_frame(*env_.preview_frame);
                if (!stop_output()) return false;
                go_idle();
                return true;
            }
            auto& paused = std::get<ClipOutcome::Paused>(out.v);
            level_zero();
            // With no picture to hold, a pause ends the stream and idles, just as a stop would.
            if (current.audio_only || paused.last_frame.empty()) {
                end_stream();
                go_idle();
                return true;
            }
            std::optional<PlayCmd> resumed;
            if (!hold_paused(paused.last_frame, resumed)) return false;
            // No Play came back, so hold_paused() has already ended the stream or rebuilt the
            // link.
            if (!resumed) {
                go_idle();
                return true;
            }
            end_stream();
            io_.sleep_for(kNextClipGap);
            current = std::move(*resumed);
            // The frames ahead belong to the paused clip, not to the one that follows it.
            prefetch_ = {};
        }
    }

    // Resends the held frame every 33 ms until a Play (returned in `resumed`) or a Stop.
    bool hold_paused(const Nv12Frame& frame, std::optional<PlayCmd>& resumed) {
        // The first send is a full one; the repeats below go to UDP only, while shared memory gets
        // a heartbeat.
        held_->send(lf_.sender, ts(), frame, false);
        TimePoint next = io_.now() + kPausedResend;
        for (;;) {
            Received r = io_.recv_until(next);
            if (r.timed_out()) {
                // With a 33 ms period and a repeat due at 100, waking at 105 sets the next to 133
                // and keeps the schedule. Waking at 140 is a whole period late, so the next is 173
                // and the missed repeat is not made up.
                next = io_.now() - next >= kPausedResend ? io_.now() + kPausedResend : next + kPausedResend;
                lf_.sender->shm_heartbeat();
                held_->send(lf_.sender, ts(), frame, true);
                continue;
            }
            if (r.is_command()) {
                if (auto* p = std::get_if<PlayCmd>(&r.command.message)) {
                    resumed = std::move(*p);
                    return true;
                }
                if (!std::holds_alternative<StopCmd>(r.command.message) && !std::holds_alternative<ReconfigureCmd>(r.command.message))
                    continue;  // MixClip, StopMixClip, SetEnd, Pause: still paused, nothing resent
            }
            return stop_output();  // Stop, Reconfigure or a closed queue
        }
    }

    // A command while an audio-only clip plays; an outcome when it ends the clip.
    std::optional<ClipOutcome> audio_command(const PlayCmd& current, Received& r, std::size_t& end,
                                             std::size_t len) {
        // Callers deal with time-outs themselves, so this is a closed queue, handled as a stop.
        if (!r.is_command()) {
            level_zero();
            return ClipOutcome{ClipOutcome::Stopped{}};
        }
        if (auto* se = std::get_if<SetEndCmd>(&r.command.message)) {
            // Seconds become a float index, capped at the clip's length: 2.5 s gives 2.5 x 48,000
            // x 2 = 240,000. An end behind the current position finishes the clip at its next
            // block.
            end = se->end_secs ? std::min<std::uint64_t>(len, sample_index(*se->end_secs)) : len;
            return std::nullopt;
        }
        if (std::holds_alternative<MixClipCmd>(r.command.message) || std::holds_alternative<StopMixClipCmd>(r.command.message))
            return std::nullopt;
        // Every command that gets this far ends the clip, so the level meter is cleared first.
        level_zero();
        if (auto* p = std::get_if<PlayCmd>(&r.command.message)) return outcome_of_new_play(current, std::move(*p));
        if (std::holds_alternative<PauseCmd>(r.command.message)) return ClipOutcome{ClipOutcome::Paused{}};
        // Stop and Reconfigure share this outcome; stop_output() later finds the pending request
        // and rebuilds.
        return ClipOutcome{ClipOutcome::Stopped{}};
    }

    ClipOutcome audio_only_clip(const PlayCmd& play) {
        // The whole-clip decode runs in the background; commands are handled while it runs and the
        // clip starts when its samples are there.
        std::shared_future<DecodedClip> pending = env_.load_audio(play.path);
        std::size_t end = SIZE_MAX;
        std::optional<double> end_secs = play.end_secs;
        while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // The decode and the queue cannot be waited on together, so the queue wait is cut to 5
            // ms and the future checked in between.
            Received r = io_.recv_until(io_.now() + std::chrono::milliseconds(5));
            if (r.timed_out()) continue;
            // The clip's length is not known yet, so a new end is kept in seconds and converted
            // once the samples are there.
            if (auto* se = r.is_command() ? std::get_if<SetEndCmd>(&r.command.message) : nullptr) {
                end_secs = se->end_secs;
                continue;
            }
            if (auto o = audio_command(play, r, end, 0)) return *o;
        }
        DecodedClip clip = pending.get();
        if (!clip) return ClipOutcome{ClipOutcome::Failed{"failed to decode " + play.path}};
        if (auto o = drain_at_start(io_, play)) return *o;

        const std::size_t len = clip->size();
        std::size_t pos = std::min<std::uint64_t>(len, sample_index(play.start_secs));
        end = end_secs ? std::min<std::uint64_t>(len, sample_index(*end_secs)) : len;
        const TimePoint origin = io_.now();
        for (std::uint64_t k = 0;;) {
            // Deadlines are multiples of the block time from one origin, so delays do not add up.
            // A command leaves k unchanged, and the loop returns to the same deadline.
            Received r = io_.recv_until(origin + Nanos(k * kBlockNs));
            if (!r.timed_out()) {
                if (auto o = audio_command(play, r, end, len)) return *o;
                continue;
            }
            ++k;
            // Checked one block time after the last block, so that block gets its full time: 8,000
            // floats go out as 3,200, 3,200 and 1,600, and the fourth pass ends the clip.
            if (pos >= end) {
                level_zero();
                // Commands already queued are looked at first, since an outcome from them must
                // take precedence over the clip's end and a possible loop.
                if (auto o = drain_at_start(io_, play)) return *o;
                return ClipOutcome{ClipOutcome::Ended{}};
            }
            const std::size_t stop = std::min(end, pos + kBlockFloats);
            // The decoded clip is shared and read-only, so the volume is applied to a copy of this
            // block.
            std::vector<float> block(clip->begin() + std::ptrdiff_t(pos), clip->begin() + std::ptrdiff_t(stop));
            pos = stop;
            const float vol = env_.volume(play.clip_id);
            if (vol != 1.0f)
                for (float& v : block) v *= vol;
            lf_.sender->send_audio(ts(), block);
            // The meter shows the highest positive sample; a block without one reports nothing.
            float level = 0.0f;
            for (float v : block)
                if (v > level) level = v;
            if (level > 0.0f) env_.emit("qzm-audio-level", model::json::number32_text(level));
        }
    }

    // Must stay the first member: io_ and held_ are initialised from it.
    ProgramTaskEnv env_;
    SenderIo& io_;
    TimePoint start_{};
    // What is in force now. The raw fallback and rebuilds change this, while the codec and rates
    // in env_ remain the start values.
    LinkInForce lf_;
    Nv12Frame black_;
    bool idle_frame_sent_ = false;
    // The time the last tick was due, or the actual time after a stall.
    TimePoint last_tick_{};
    FailureLog failures_;
    // Set only by a failed rebuild.
    std::optional<std::string> fatal_;
    PrefetchedFrames prefetch_;  // not valid: none running
    std::unique_ptr<HeldFrameSender> held_;
    std::shared_ptr<LinkVideoSend> video_send_;
};

}  // namespace

std::unique_ptr<HeldFrameSender> make_threaded_held_sender() { return std::make_unique<ThreadedHeldSender>(); }
std::unique_ptr<HeldFrameSender> make_direct_held_sender() { return std::make_unique<DirectHeldSender>(); }

// Runs on the caller's thread. The task object is destroyed before this returns, so the held
// sender has been shut down by then.
std::optional<std::string> run_program_sender(ProgramTaskEnv env) { return ProgramTask(std::move(env)).run(); }

}  // namespace ruze::qzm_sender
