#include "qzm_sender/encoded_player.h"

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "platform/log.h"

namespace ruze::qzm_sender {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kHeartbeatTick{33};
constexpr milliseconds kJitterWarnAt{3};
constexpr std::uint64_t kHeartbeatEveryFrames = 30;
// An encoder's look-ahead puts the sound of a clip up to a second or two ahead of its access
// units in the pipeline's output; the player keeps what is ready in a buffer of its own, so that
// the pipeline never blocks on a full sound queue while the encoder waits for more pictures.
// 300 chunks are 10 s of sound.
constexpr std::size_t kMaxBufferedChunks = 300;

// Start codes from i = 0 while i + 3 < size; the header byte of each NAL unit goes to `is_key`.
template <class IsKey>
bool scan_for_key(std::span<const std::uint8_t> au, IsKey is_key) {
    const std::size_t n = au.size();
    std::size_t i = 0;
    while (i + 3 < n) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            if (is_key(au[i + 3])) return true;
            i += 3;
        } else if (i + 4 < n && au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) {
            if (is_key(au[i + 4])) return true;
            i += 4;
        } else {
            ++i;
        }
    }
    return false;
}

RawResult result(RawResult::Kind kind, std::uint64_t frames_sent = 0) {
    RawResult r;
    r.kind = kind;
    r.frames_sent = frames_sent;
    return r;
}

class EncodedRun {
public:
    EncodedRun(EncodedPlayerIo& io, EncodedSink& sink, const EncodedPlayInputs& in, FrameRate rate, EncodedChannels& ch)
        : io_(io),
          sink_(sink),
          in_(in),
          rate_(rate),
          interval_ns_(frame_duration_ns(rate)),
          end_(in.play.end_secs),
          units_(*ch.units),
          chunks_(*ch.chunks) {}

    RawResult run() {
        if (auto r = wait_first_unit()) return *r;
        if (auto r = wait_first_audio()) return *r;
        if (auto r = wait_link_free()) return *r;

        // The first unit leaves now: this instant is the clip's clock for its pictures and sound.
        origin_ = io_.now();
        stream_base_ = ns_between(in_.stream_epoch, origin_);
        const bool jitter_log = std::getenv("QZM_JITTER_LOG") != nullptr;
        send_unit(first_unit_, stream_base_);
        float vol = sink_.volume();
        platform::log::info("[QZM] encoded clip start: path='" + in_.play.path + "'");
        while (audio_pos_ < kChunkNs) {
            auto chunk = next_chunk();
            if (!chunk) break;
            scale(*chunk, vol);
            sink_.send_audio(stream_base_ + audio_pos_, *chunk);
            audio_pos_ += kChunkNs;
        }
        index_ = 1;
        if (at_out_marker()) return ending(RawResult::Kind::Ended);

        for (;;) {
            EncodedUnit unit;
            if (auto r = wait_next_unit(unit)) return *r;

            const RawTime deadline = origin_ + nanoseconds(interval_ns_ * index_);
            if (jitter_log) {
                const RawTime now = io_.now();
                const auto late = now > deadline ? std::chrono::duration_cast<milliseconds>(now - deadline) : milliseconds(0);
                if (late >= kJitterWarnAt)
                    platform::log::warn("[QZM-JITTER] f" + std::to_string(index_) + " AU "
                                        + std::to_string(late.count()) +
                              "ms past deadline (pacer starved)");
            }
            if (auto r = pace_until(deadline)) return *r;

            vol = sink_.volume();
            float peak = 0;
            catch_up_audio(interval_ns_ * index_ + kChunkNs, vol, peak);
            if (peak > 0) sink_.emit_level("qzm-video-audio-level", peak);

            send_unit(unit, stream_base_ + interval_ns_ * index_);
            if (index_ % kHeartbeatEveryFrames == 0) sink_.shm_heartbeat();
            ++index_;
            if (at_out_marker()) return ending(RawResult::Kind::Ended);
        }
    }

private:
    // The units from the in marker to the one before the out marker have all been sent.
    bool at_out_marker() const {
        return end_ && index_ >= out_marker_frames(*end_, in_.play.start_secs, rate_);
    }

    RawResult ending(RawResult::Kind kind) {
        sink_.emit_level("qzm-audio-level", 0.0);
        return result(kind, index_);
    }

    void send_unit(const EncodedUnit& unit, std::uint64_t ts) {
        const bool key = in_.codec == 2 ? is_hevc_keyframe(unit.access_unit) : is_h264_keyframe(unit.access_unit);
        sink_.send_encoded_frame(ts, unit.access_unit, key ? 1 : 0);
        if (unit.raw_frame && sink_.shm_receiver_count() > 0) sink_.write_shm_frame(ts, *unit.raw_frame);
    }

    static void scale(RawChunk& chunk, float vol) {
        if (vol != 1.0f)
            for (float& s : chunk) s *= vol;
    }

    // The command rule every wait from the first unit on shares. A result when the play is to
    // stop; `took` tells whether a command was taken at all.
    std::optional<RawResult> on_command(std::optional<QzmCommand> cmd, bool closed, bool& took) {
        took = cmd.has_value() || closed;
        if (!cmd) {
            if (closed) return ending(RawResult::Kind::Stopped);
            return std::nullopt;
        }
        auto& m = cmd->message;
        if (auto* set = std::get_if<SetEndCmd>(&m)) {
            end_ = set->end_secs;
            return std::nullopt;
        }
        if (std::holds_alternative<MixClipCmd>(m) || std::holds_alternative<StopMixClipCmd>(m)) return std::nullopt;
        if (auto* play = std::get_if<PlayCmd>(&m)) {
            sink_.emit_level("qzm-audio-level", 0.0);
            RawResult r = result_of_new_play(in_.play, std::move(*play));
            r.frames_sent = index_;
            return r;
        }
        if (std::holds_alternative<PauseCmd>(m)) return ending(RawResult::Kind::Paused);
        return ending(RawResult::Kind::Stopped);
    }

    // Moves the chunks that are ready into the player's buffer.
    void take_ready_audio() {
        while (buffered_.size() < kMaxBufferedChunks) {
            auto c = chunks_.try_receive();
            if (!c) return;
            buffered_.push_back(std::move(*c));
        }
    }

    std::optional<RawChunk> next_chunk() {
        take_ready_audio();
        if (buffered_.empty()) return std::nullopt;
        RawChunk c = std::move(buffered_.front());
        buffered_.pop_front();
        return c;
    }

    // Every wait goes through here, so the sound keeps flowing while the player waits.
    std::optional<RawResult> wait_commands(RawTime deadline, bool& took) {
        take_ready_audio();
        bool closed = false;
        auto cmd = io_.recv_until(deadline, closed);
        return on_command(std::move(cmd), closed, took);
    }

    // Commands first: one that is ready now is handled before anything else is looked at.
    std::optional<RawResult> command_now(bool& took) { return wait_commands(io_.now(), took); }

    // Until the first access unit, the ring's heartbeat every 33 ms (the first at once; a late
    // tick delays the next ones).
    std::optional<RawResult> wait_first_unit() {
        RawTime next_tick = io_.now();
        for (;;) {
            bool took = false;
            if (auto r = command_now(took)) return r;
            if (took) continue;
            const RawTime now = io_.now();
            if (now >= next_tick) {
                sink_.shm_heartbeat();
                next_tick = std::max(next_tick, now) + kHeartbeatTick;
                continue;
            }
            if (auto u = units_.try_receive()) {
                first_unit_ = std::move(*u);
                first_unit_at_ = now;
                platform::log::info("[QZM] encoded first unit ready: path='" + in_.play.path + "'");
                return std::nullopt;
            }
            if (units_.closed()) {
                RawResult r = ending(RawResult::Kind::Failed);
                r.error = "no frames encoded from '" + in_.play.path + "'";
                return r;
            }
            if (auto r = wait_commands(std::min(next_tick, now + kPlayerPollStep), took)) return r;
        }
    }

    // The link finishes an earlier picture before the first unit, which then leaves when stamped.
    std::optional<RawResult> wait_link_free() {
        const RawTime until = io_.now() + kFirstFrameLinkWait;
        for (RawTime now = io_.now(); now < until && !sink_.video_link_free(now); now = io_.now()) {
            bool took = false;
            if (auto r = wait_commands(std::min(until, now + kWarmupPollStep), took)) return r;
        }
        return std::nullopt;
    }

    // At most 300 ms from the first unit for the first thing the chunk queue yields.
    std::optional<RawResult> wait_first_audio() {
        const RawTime deadline = first_unit_at_ + kFirstAudioWait;
        for (RawTime now = io_.now(); now < deadline; now = io_.now()) {
            bool took = false;
            if (auto r = command_now(took)) return r;
            if (took) continue;
            take_ready_audio();
            if (!buffered_.empty() || chunks_.closed()) return std::nullopt;
            if (auto r = wait_commands(std::min(deadline, now + kPlayerPollStep), took)) return r;
        }
        return std::nullopt;
    }

    std::optional<RawResult> wait_next_unit(EncodedUnit& unit) {
        for (;;) {
            bool took = false;
            if (auto r = command_now(took)) return r;
            if (took) continue;
            if (auto u = units_.try_receive()) {
                unit = std::move(*u);
                return std::nullopt;
            }
            if (units_.closed()) return at_end_of_file();
            if (auto r = wait_commands(io_.now() + kPlayerPollStep, took)) return r;
        }
    }

    // Sleeps in steps of at most 20 ms, taking commands; one that does not end the play (a mix
    // order, a new out marker) sends the frame at once.
    std::optional<RawResult> pace_until(RawTime deadline) {
        for (RawTime now = io_.now(); now < deadline; now = io_.now()) {
            bool took = false;
            if (auto r = wait_commands(std::min(deadline, now + kPlayerMaxSleep), took)) return r;
            if (took) break;
        }
        return std::nullopt;
    }

    // Sends sound until `target` nanoseconds of it are out; waits at most 5 ms for a chunk that
    // is not there yet, so that late or missing audio never holds the picture back longer.
    void catch_up_audio(std::uint64_t target, float vol, float& peak) {
        while (audio_pos_ < target) {
            auto chunk = next_chunk();
            if (!chunk && !chunks_.closed()) chunk = io_.recv_chunk_until(chunks_, io_.now() + kPlayerChunkWait);
            if (!chunk) return;
            scale(*chunk, vol);
            for (float s : *chunk) peak = std::max(peak, s);  // a NaN never wins
            sink_.send_audio(stream_base_ + audio_pos_, *chunk);
            audio_pos_ += kChunkNs;
        }
    }

    RawResult at_end_of_file() {
        sink_.emit_level("qzm-audio-level", 0.0);
        RawResult r = result_at_end_of_file(io_);
        r.frames_sent = index_;
        return r;
    }

    EncodedPlayerIo& io_;
    EncodedSink& sink_;
    const EncodedPlayInputs& in_;
    const FrameRate rate_;
    const std::uint64_t interval_ns_;
    std::optional<double> end_;
    EncodedUnitChannel& units_;
    RawChunkChannel& chunks_;
    EncodedUnit first_unit_;
    std::deque<RawChunk> buffered_;
    RawTime first_unit_at_{};
    RawTime origin_{};
    std::uint64_t stream_base_ = 0;
    std::uint64_t index_ = 0;
    std::uint64_t audio_pos_ = 0;
};

}  // namespace

bool is_h264_keyframe(std::span<const std::uint8_t> au) {
    return scan_for_key(au, [](std::uint8_t h) { return (h & 0x1F) == 5; });
}

bool is_hevc_keyframe(std::span<const std::uint8_t> au) {
    return scan_for_key(au, [](std::uint8_t h) {
        const int type = (h >> 1) & 0x3F;
        return type == 19 || type == 20;
    });
}

RawResult play_encoded_clip(EncodedPlayerIo& io, EncodedSink& sink, EncodedPlayInputs in) {
    if (auto r = drain_raw_start(io, in.play)) return *r;

    const FrameRate rate = choose_frame_rate(in.play.frame_rate, [&]() -> std::pair<std::int32_t, std::int32_t> {
        if (!in.probe_rate) return {0, 0};
        try {
            return in.probe_rate();
        } catch (...) {
            return {0, 0};  // a failed probe counts as no answer
        }
    });
    sink.mark_shm_active();

    EncodedChannels ch = in.start ? in.start(rate) : EncodedChannels{};
    if (!ch.units) {
        ch.units = std::make_shared<EncodedUnitChannel>(1);
        ch.units->close();
    }
    if (!ch.chunks) {  // no sound: a closed chunk queue
        ch.chunks = std::make_shared<RawChunkChannel>(1);
        ch.chunks->close();
    }
    struct CloseOnLeave {
        EncodedChannels& ch;
        // The pipeline and the feeder notice at their next send; what they queued goes now.
        ~CloseOnLeave() {
            ch.units->close();
            ch.chunks->close();
            while (ch.units->try_receive()) {}
            while (ch.chunks->try_receive()) {}
        }
    } guard{ch};
    EncodedRun player(io, sink, in, rate, ch);
    return player.run();
}

}  // namespace ruze::qzm_sender
