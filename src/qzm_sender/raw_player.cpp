#include "qzm_sender/raw_player.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/thread_priority.h"
#include "platform/log.h"

namespace ruze::qzm_sender {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kWarmupTick{33};

bool usable(std::int64_t num, std::int64_t den) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    return num > 0 && den > 0 && num <= kMax && den <= kMax;
}

class RawRun {
public:
    RawRun(RawPlayerIo& io, RawSink& sink, RawPlayInputs& in)
        : io_(io), sink_(sink), in_(in), end_(in.play.end_secs), dur_ns_(frame_duration_ns(in.rate)) {
        if (in_.black_frame) last_frame_ = *in_.black_frame;
    }

    RawResult run() {
        if (auto r = warm_up()) return *r;
        if (auto r = wait_link_free()) return *r;

        // The first picture leaves now, and this instant is the clip's clock: picture k leaves
        // at it + k periods and its sound is stamped from it. Its sound carries the same clock
        // from its first sample, so waiting for the sound here would only delay the picture.
        play_start_ = io_.now();
        ts_play_start_ = ns_between(in_.task_start, play_start_);
        if (!sink_.queue_video_frame(ts_play_start_, last_frame_)) sink_.send_video_frame(ts_play_start_, last_frame_);
        platform::log::info("[QZM] clip start: path='" + in_.play.path + "' ts_play_start="
                            + std::to_string(ts_play_start_));
        if (auto r = first_audio_wait()) return *r;
        float level = 0;
        if (auto r = catch_up_audio(kChunkNs, volume_now(), level)) return *r;
        frames_sent_ = 1;
        if (auto r = at_out_marker()) return *r;

        for (;;) {
            auto frame = in_.frames->try_receive();
            if (!frame) {
                if (in_.frames->closed()) return at_end_of_file();
                if (auto r = wait_commands(io_.now() + kPlayerPollStep)) return *r;
                continue;
            }
            // The waiting frame is what a pause holds, even before it is due.
            last_frame_ = std::move(*frame);
            const std::uint64_t n = frames_sent_;
            const RawTime due = play_start_ + nanoseconds(dur_ns_ * n);
            if (auto r = sleep_until(due)) return *r;

            // The picture first, then its sound: a frame that waits for the link holds its sound
            // back with it, so the sound is never more than one chunk ahead of the pictures
            // handed over, however late the link is. A dropped frame's sound goes when it is
            // dropped: the sound keeps the clip's time.
            const std::uint64_t ts = ts_play_start_ + n * dur_ns_;
            ++frames_sent_;
            if (auto r = hand_over(ts, due)) return *r;

            const float vol = volume_now();
            level = 0;
            if (auto r = catch_up_audio(dur_ns_ * n + kChunkNs, vol, level)) return *r;
            if (level > 0) sink_.emit_level("qzm-video-audio-level", level);
            if (frames_sent_ % 300 == 0)
                platform::log::info("[QZM] video frame seq=" + std::to_string(frames_sent_) + ", path='" + in_.play.path
                                    + "'");
            if (auto r = at_out_marker()) return *r;
        }
    }

private:
    RawResult finished(RawResult::Kind kind) {
        RawResult r;
        r.kind = kind;
        if (kind == RawResult::Kind::Ended || kind == RawResult::Kind::Paused) r.last_frame = last_frame_;
        r.frames_sent = frames_sent_;
        r.frames_dropped = frames_dropped_;
        return r;
    }

    float volume_now() { return sink_.volume(); }

    // The frames from the in marker to the one before the out marker have all been sent.
    std::optional<RawResult> at_out_marker() {
        if (!end_ || frames_sent_ < out_marker_frames(*end_, in_.play.start_secs, in_.rate)) return std::nullopt;
        sink_.emit_level("qzm-audio-level", 0.0);
        return finished(RawResult::Kind::Ended);
    }

    // The rule every wait of the player shares. A result when the clip is to stop.
    std::optional<RawResult> on_command(std::optional<QzmCommand> cmd, bool closed) {
        if (!cmd) {
            if (!closed) return std::nullopt;
            sink_.emit_level("qzm-audio-level", 0.0);
            return finished(RawResult::Kind::Stopped);
        }
        auto& m = cmd->message;
        if (auto* set = std::get_if<SetEndCmd>(&m)) {
            end_ = set->end_secs;
            return std::nullopt;
        }
        if (std::holds_alternative<MixClipCmd>(m) || std::holds_alternative<StopMixClipCmd>(m)) return std::nullopt;
        sink_.emit_level("qzm-audio-level", 0.0);
        if (auto* play = std::get_if<PlayCmd>(&m)) {
            auto r = result_of_new_play(in_.play, std::move(*play));
            r.frames_sent = frames_sent_;
            r.frames_dropped = frames_dropped_;
            return r;
        }
        if (std::holds_alternative<PauseCmd>(m)) return finished(RawResult::Kind::Paused);
        return finished(RawResult::Kind::Stopped);
    }

    std::optional<RawResult> wait_commands(RawTime deadline) {
        bool closed = false;
        auto cmd = io_.recv_until(deadline, closed);
        return on_command(std::move(cmd), closed);
    }

    // Sleeps in steps of at most 20 ms so that commands are seen promptly.
    std::optional<RawResult> sleep_until(RawTime due) {
        for (RawTime now = io_.now(); now < due; now = io_.now())
            if (auto r = wait_commands(std::min(due, now + kPlayerMaxSleep))) return r;
        return std::nullopt;
    }

    // Sends audio until `target` nanoseconds of it are out, holding the frame back in 5 ms
    // steps while the feeder has nothing ready yet.
    std::optional<RawResult> catch_up_audio(std::uint64_t target, float vol, float& level) {
        while (audio_sent_ < target && !audio_finished_) {
            if (send_next_chunk(vol, level)) continue;
            if (audio_finished_) break;
            if (auto r = wait_commands(io_.now() + kPlayerChunkWait)) return r;
        }
        return std::nullopt;
    }

    // Sends the next chunk when one is ready; false when none is (audio_finished_ set when the
    // feeder has closed its channel).
    bool send_next_chunk(float vol, float& level) {
        std::optional<RawChunk> chunk;
        if (first_chunk_) {
            chunk = std::move(first_chunk_);
            first_chunk_.reset();
        } else {
            chunk = in_.chunks->try_receive();
        }
        if (!chunk) {
            if (in_.chunks->closed()) audio_finished_ = true;
            return false;
        }
        if (vol != 1.0f)
            for (float& s : *chunk) s *= vol;
        float peak = 0;
        for (float s : *chunk) peak = std::max(peak, s);
        level = std::max(level, peak);
        sink_.send_audio(ts_play_start_ + audio_sent_, *chunk);
        audio_sent_ += kChunkNs;
        return true;
    }

    // Hands the frame due at `due` to the send thread. While the thread still sends an earlier
    // frame this one waits for it, the commands seen meanwhile and its sound held back; unless
    // the link cannot carry the clip's rate, or the frame is more than two periods late: then it
    // is dropped. A frame handed over leaves at once, so it never waits behind another while
    // its sound is out.
    std::optional<RawResult> hand_over(std::uint64_t ts, RawTime due) {
        if (sink_.queue_video_frame(ts, last_frame_)) return std::nullopt;
        if (!sink_.link_keeps_rate(last_frame_.size(), dur_ns_)) {
            ++frames_dropped_;
            return std::nullopt;
        }
        const RawTime drop_at = due + nanoseconds(dur_ns_ * kMaxLinkLagFrames);
        for (;;) {
            const RawTime now = io_.now();
            if (now > drop_at) {
                ++frames_dropped_;
                return std::nullopt;
            }
            // Looked at often: each step the frame waits after the link is free is time on air lost.
            if (auto r = wait_commands(std::min(drop_at + nanoseconds(1), now + kLinkPollStep))) return r;
            if (sink_.queue_video_frame(ts, last_frame_)) return std::nullopt;
        }
    }

    // Until the first decoded frame: the start frames, then the black frame to the network
    // receivers, every 33 ms (a late tick is delayed, not repeated). The black begins only after
    // the grace, and a tick whose black the send thread cannot take at once sends none.
    std::optional<RawResult> warm_up() {
        std::size_t warm_index = 0;
        RawTime next_tick = io_.now();
        const RawTime black_from = next_tick + kWarmupBlackDelay;
        for (;;) {
            if (auto frame = in_.frames->try_receive()) {
                last_frame_ = std::move(*frame);
                in_.start_frames.clear();  // their blocks go back for the pictures to come
                return std::nullopt;
            }
            if (in_.frames->closed()) {
                sink_.emit_level("qzm-audio-level", 0.0);
                RawResult r = finished(RawResult::Kind::Failed);
                r.error = "no frames decoded from '" + in_.play.path + "'";
                return r;
            }
            RawTime now = io_.now();
            if (now >= next_tick) {
                const std::uint64_t ts = ns_between(in_.task_start, now);
                if (warm_index < in_.start_frames.size()) {
                    sink_.send_video_frame(ts, in_.start_frames[warm_index++]);
                } else if (now < black_from) {
                    next_tick = black_from;
                    continue;
                } else {
                    sink_.shm_heartbeat();
                    if (in_.black_frame) sink_.queue_video_frame_udp(ts, *in_.black_frame);
                }
                next_tick = std::max(next_tick, now) + kWarmupTick;
                continue;
            }
            if (auto r = wait_commands(std::min(next_tick, now + kWarmupPollStep))) return r;
        }
    }

    // The link finishes what it is sending (the warm-up's black) before the first picture, so
    // that the first picture leaves when it is stamped and is on air for its whole period.
    std::optional<RawResult> wait_link_free() {
        const RawTime until = io_.now() + kFirstFrameLinkWait;
        for (RawTime now = io_.now(); now < until && !sink_.video_link_free(now); now = io_.now())
            if (auto r = wait_commands(std::min(until, now + kWarmupPollStep))) return r;
        return std::nullopt;
    }

    // After the first picture: the first chunk, at most 300 ms from it.
    std::optional<RawResult> first_audio_wait() {
        const RawTime deadline = play_start_ + kFirstAudioWait;
        for (RawTime now = io_.now(); now < deadline; now = io_.now()) {
            if (auto chunk = in_.chunks->try_receive()) {
                first_chunk_ = std::move(chunk);
                return std::nullopt;
            }
            if (in_.chunks->closed()) {
                audio_finished_ = true;
                return std::nullopt;
            }
            if (auto r = wait_commands(std::min(deadline, now + kPlayerPollStep))) return r;
        }
        return std::nullopt;
    }

    RawResult at_end_of_file() {
        platform::log::info("[QZM] video ended after " + std::to_string(frames_sent_) + " frames");
        sink_.emit_level("qzm-audio-level", 0.0);
        RawResult r = result_at_end_of_file(io_);
        if (r.kind == RawResult::Kind::Ended || r.kind == RawResult::Kind::Paused) r.last_frame = last_frame_;
        r.frames_sent = frames_sent_;
        r.frames_dropped = frames_dropped_;
        return r;
    }

    RawPlayerIo& io_;
    RawSink& sink_;
    RawPlayInputs& in_;
    std::optional<double> end_;
    const std::uint64_t dur_ns_;
    RawFrame last_frame_;
    std::optional<RawChunk> first_chunk_;
    RawTime play_start_{};
    std::uint64_t ts_play_start_ = 0;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t frames_dropped_ = 0;
    std::uint64_t audio_sent_ = 0;
    bool audio_finished_ = false;
};

RawResult of_kind(RawResult::Kind kind) {
    RawResult r;
    r.kind = kind;
    return r;
}

}  // namespace

FrameRate choose_frame_rate(std::optional<std::pair<std::uint32_t, std::uint32_t>> from_play,
                            const std::function<std::pair<std::int32_t, std::int32_t>()>& probe) {
    if (from_play && usable(from_play->first, from_play->second)) return {from_play->first, from_play->second};
    if (probe) {
        auto [num, den] = probe();
        if (usable(num, den)) return {static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(den)};
    }
    return {30, 1};
}

std::uint64_t frame_duration_ns(FrameRate rate) {
    if (rate.num == 0) rate = {30, 1};
    return static_cast<std::uint64_t>(rate.den) * 1'000'000'000ull / rate.num;
}

std::uint64_t out_marker_frames(double end_secs, double start_secs, FrameRate rate) {
    if (rate.num == 0 || rate.den == 0) rate = {30, 1};
    const double n = std::round((end_secs - start_secs) * rate.num / rate.den);
    if (!(n > 0)) return 0;
    return static_cast<std::uint64_t>(n);
}

std::uint64_t ns_between(RawTime from, RawTime to) {
    auto d = std::chrono::duration_cast<nanoseconds>(to - from).count();
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

RawResult result_of_new_play(const PlayCmd& current, PlayCmd newer) {
    const bool same = newer.path == current.path && newer.start_secs == 0.0;
    RawResult r = of_kind(same ? RawResult::Kind::Restart : RawResult::Kind::NextPlay);
    r.play = std::move(newer);
    return r;
}

std::optional<RawResult> drain_raw_start(RawPlayerIo& io, const PlayCmd& current) {
    std::optional<PlayCmd> newer;
    for (;;) {
        bool closed = false;
        auto cmd = io.recv_until(io.now(), closed);
        if (!cmd) {
            if (closed) return of_kind(RawResult::Kind::Stopped);
            break;
        }
        auto& m = cmd->message;
        if (auto* play = std::get_if<PlayCmd>(&m)) {
            newer = std::move(*play);
            continue;
        }
        if (std::holds_alternative<StopCmd>(m) || std::holds_alternative<ReconfigureCmd>(m))
            return of_kind(RawResult::Kind::Stopped);
        break;
    }
    if (!newer) return std::nullopt;
    return result_of_new_play(current, std::move(*newer));
}

RawResult result_at_end_of_file(RawPlayerIo& io) {
    // The commands ready now are handled as while playing; one that does not end the play
    // (SetEnd, MixClip, StopMixClip) leaves the end an end, so the clip still loops or reports it.
    for (;;) {
        bool closed = false;
        auto cmd = io.recv_until(io.now(), closed);
        if (!cmd) return of_kind(closed ? RawResult::Kind::Stopped : RawResult::Kind::Ended);
        auto& m = cmd->message;
        if (auto* play = std::get_if<PlayCmd>(&m)) {
            RawResult r = of_kind(RawResult::Kind::NextPlay);
            r.play = std::move(*play);
            return r;
        }
        if (std::holds_alternative<PauseCmd>(m)) return of_kind(RawResult::Kind::Paused);
        if (std::holds_alternative<StopCmd>(m) || std::holds_alternative<ReconfigureCmd>(m))
            return of_kind(RawResult::Kind::Stopped);
    }
}

VideoSendThread::VideoSendThread(SendFn send, SendFn send_udp)
    : channel_(std::make_shared<core::BoundedChannel<Item>>(kVideoSendCapacity)),
      pending_(std::make_shared<std::atomic<int>>(0)) {
    if (!send_udp) send_udp = send;
    thread_ = std::thread([ch = channel_, pending = pending_, send = std::move(send), send_udp = std::move(send_udp)] {
        // A frame's datagrams take most of its period at the link's spacing.
        core::raise_thread_priority("[QZM] video send");
        while (auto item = ch->receive()) {
            (item->udp_only ? send_udp : send)(item->ts_ns, item->frame);
            pending->fetch_sub(1);
        }
    });
}

VideoSendThread::~VideoSendThread() {
    channel_->close();
    if (thread_.joinable()) thread_.join();
}

void VideoSendThread::queue(std::uint64_t ts_ns, RawFrame frame) {
    pending_->fetch_add(1);
    if (channel_->send({ts_ns, std::move(frame), false})) pending_->fetch_sub(1);
}

bool VideoSendThread::try_queue(std::uint64_t ts_ns, RawFrame frame) {
    // Only the pacing thread queues, so an idle thread stays idle until this frame is in.
    if (pending_->load() != 0) return false;
    pending_->fetch_add(1);
    if (!channel_->try_send({ts_ns, std::move(frame), false})) return true;
    pending_->fetch_sub(1);
    return false;
}

void VideoSendThread::wait_idle() const {
    while (!idle()) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

void VideoSendThread::drop_queued() {
    while (channel_->try_receive()) pending_->fetch_sub(1);
}

bool VideoSendThread::try_queue_udp(std::uint64_t ts_ns, RawFrame frame) {
    // Only the pacing thread queues, so an idle thread stays idle until this frame is in.
    if (pending_->load() != 0) return false;
    pending_->fetch_add(1);
    if (!channel_->try_send({ts_ns, std::move(frame), true})) return true;
    pending_->fetch_sub(1);
    return false;
}

RawResult play_raw_clip(RawPlayerIo& io, RawSink& sink, RawPlayInputs in) {
    struct CloseOnLeave {
        RawPlayInputs& in;
        ~CloseOnLeave() {
            if (in.frames) in.frames->close();
            if (in.chunks) in.chunks->close();
        }
    } guard{in};
    if (!in.chunks) {  // no sound: a closed chunk channel
        in.chunks = std::make_shared<RawChunkChannel>(1);
        in.chunks->close();
    }
    if (!in.frames) {
        in.frames = std::make_shared<RawFrameChannel>(1);
        in.frames->close();
    }
    sink.mark_shm_active();
    const std::string path = in.play.path;
    RawRun player(io, sink, in);
    RawResult r = player.run();
    if (r.kind == RawResult::Kind::Stopped || r.kind == RawResult::Kind::NextPlay || r.kind == RawResult::Kind::Restart)
        sink.drop_queued_frames();
    if (r.frames_dropped > 0)
        platform::log::warn("[QZM] link behind the clip's frame rate: " + std::to_string(r.frames_dropped) + " of " +
                  std::to_string(r.frames_sent) + " frames dropped, path='" + path + "'");
    return r;
}

}  // namespace ruze::qzm_sender
