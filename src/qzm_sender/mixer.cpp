#include "qzm_sender/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "model/json.h"
#include "platform/log.h"

namespace ruze::qzm_sender {

std::uint64_t saturating_count(double v) {
    if (!(v > 0)) return 0;  // negative and NaN
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(v);
}

std::uint64_t sample_index(double secs) {
    std::uint64_t frames = saturating_count(secs * 48000.0);
    if (frames > std::numeric_limits<std::uint64_t>::max() / 2) return std::numeric_limits<std::uint64_t>::max();
    return frames * 2;
}

namespace {

std::size_t capped(std::uint64_t v, std::size_t len) { return v < len ? std::size_t(v) : len; }

// out[i] += src[i] * volume over n floats; written as one plain loop so that it vectorises.
void mix_into(float* out, const float* src, std::size_t n, float volume) {
    for (std::size_t i = 0; i < n; ++i) out[i] += src[i] * volume;
}

}  // namespace

AudioMixer::AudioMixer(MixerEnv env, TimePoint task_start) : env_(std::move(env)), base_(task_start) {}

bool AudioMixer::active() const {
    return main_.has_value() || !mix_.empty() || silent_ < kQuietAfterBlocks || env_.link->udp_receiver_count() > 0;
}

AudioMixer::Road AudioMixer::main_road() const {
    if (!main_) return Road::None;
    return main_->src.streaming ? Road::Streaming : Road::Cached;
}

AudioMixer::Source AudioMixer::open(const std::string& path, std::uint64_t from, std::optional<std::uint64_t> end,
                                    std::optional<double> duration) {
    Source s;
    s.path = path;
    s.end = end;
    if (DecodedClip whole = env_.sources->cached(path)) {
        s.data = std::move(whole);
        s.pos = capped(from, s.data->size());
        return s;
    }
    s.streaming = true;
    s.got = s.pos = from;
    s.stream = env_.sources->stream(path, from, duration, kStreamBlocksAhead);
    return s;
}

void AudioMixer::catch_up(Source& s) {
    if (!s.streaming) return;
    // Once the whole clip is cached the play goes on from it at the same index: the stream
    // thread stops and its ring is let go.
    if (DecodedClip whole = env_.sources->cached(s.path)) {
        s.data = std::move(whole);
        s.pos = capped(s.pos, s.data->size());
        s.streaming = false;
        s.stream.reset();
        return;
    }
    if (s.stream && s.stream->finished()) {
        s.stream.reset();
        s.stream_done = true;
    }
}

void AudioMixer::seek(Source& s, std::uint64_t to, std::optional<double> duration) {
    if (!s.streaming) {
        s.pos = capped(to, s.data->size());
        return;
    }
    // The ring holds only what lies ahead: a new stream from there, whose clock starts with its
    // first sound.
    s.stream = env_.sources->stream(s.path, to, duration, kStreamBlocksAhead);
    s.stream_done = false;
    s.sounding = false;
    s.got = s.pos = to;
}

bool AudioMixer::at_end(const Source& s) {
    if (s.end && s.pos >= *s.end) return true;
    if (!s.streaming) return s.pos >= s.data->size();
    return s.stream_done && s.pos >= s.got;
}

std::span<const float> AudioMixer::take(Source& s, std::size_t n) {
    if (!s.streaming) {
        std::uint64_t limit = s.data->size();
        if (s.end) limit = std::min(limit, *s.end);
        if (s.pos >= limit) return {};
        const std::size_t k = std::size_t(std::min<std::uint64_t>(n, limit - s.pos));
        const float* base = s.data->data() + s.pos;
        s.pos += k;
        return {base, k};
    }
    if (s.end) n = std::size_t(std::min<std::uint64_t>(n, *s.end > s.pos ? *s.end - s.pos : 0));
    if (n == 0 || !s.stream) return {};
    // What a late stream delivers for blocks already played as silence is dropped first.
    if (s.got < s.pos) s.got += s.stream->take(nullptr, std::size_t(std::min<std::uint64_t>(s.pos - s.got, SIZE_MAX)));
    if (s.got < s.pos) {
        if (s.stream->finished())
            s.stream_done = true;
        else
            s.pos += n;  // still behind: this block is silent too
        return {};
    }
    if (scratch_.size() < n) scratch_.resize(kBlockFloats > n ? kBlockFloats : n);
    const std::size_t k = s.stream->take(scratch_.data(), n);
    s.got += k;
    if (!s.sounding) {
        if (k == 0) return {};  // nothing yet: the clip waits for its first sound
        s.sounding = true;
    }
    if (k < n && !s.stream->finished()) {
        // Late: the rest of the block is silence and the clip keeps its time.
        if (!s.late_logged) {
            s.late_logged = true;
            platform::log::warn("[QZM] audio of '" + s.path
                                + "' not decoded in time: silence for this clip until it catches up");
        }
        s.pos += n;
    } else {
        s.pos += k;
    }
    if (s.stream->finished()) s.stream_done = true;
    return {scratch_.data(), k};
}

bool AudioMixer::loops(const std::string& id, bool own) const {
    if (auto f = env_.loop_flag(id)) return *f;
    return own;
}

void AudioMixer::rebase(TimePoint now) {
    auto since = std::chrono::duration_cast<Nanos>(now - base_).count();
    k_ = since > 0 ? std::uint64_t(since) / kBlockNs : 0;
}

TimePoint AudioMixer::next_deadline(TimePoint now) {
    if (!active()) {
        quiet_ = env_.link->shm_receiver_count() == 0;
    } else {
        // Leaving quiet mode by any road (a play, a mix clip, a receiver) continues the schedule
        // from now instead of sending the blocks of the quiet time in a burst.
        if (quiet_) rebase(now);
        quiet_ = false;
    }
    if (quiet_) return now + std::chrono::milliseconds(500);
    return base_ + Nanos(k_ * kBlockNs);
}

void AudioMixer::limit(std::vector<float>& block, float& gain) {
    float g = gain;
    for (float& x : block) {
        float s = g * x;
        if (std::fabs(s) > 1.0f) {
            g = 1.0f / std::fabs(s);
            x = std::copysign(1.0f, s);
        } else {
            x = s;
            g = std::min(g * 1.0004f, 1.0f);
        }
    }
    gain = g;
}

void AudioMixer::on_deadline(TimePoint now) {
    if (main_) catch_up(main_->src);
    if (quiet_) {
        rebase(now);
        env_.link->shm_heartbeat();
        return;
    }
    const std::uint64_t j = k_++;
    const std::uint64_t ts = j * kBlockNs + base_offset_;

    std::vector<float> out(kBlockFloats, 0.0f);
    bool ended = false;
    if (main_) {
        Source& src = main_->src;
        // A stream that has delivered nothing yet (or yields nothing: an unreadable file, which
        // ends when its thread does) plays silence.
        auto block = take(src, kBlockFloats);
        if (src.streaming && !src.sounding) ++silent_;
        ended = at_end(src);
        if (!block.empty()) {
            const float vol = env_.volume(main_->clip_id);
            for (std::size_t i = 0; i < block.size(); ++i) out[i] = block[i] * vol;
        }
    } else {
        ++silent_;
    }

    for (auto it = mix_.begin(); it != mix_.end();) {
        MixEntry& m = it->second;
        catch_up(m.src);
        if (at_end(m.src)) {
            if (!loops(it->first, m.loop)) {
                it = mix_.erase(it);
                continue;
            }
            seek(m.src, m.loop_start, std::nullopt);
            catch_up(m.src);  // a stream started over may have something already
        }
        auto block = take(m.src, kBlockFloats);
        if (!block.empty()) mix_into(out.data(), block.data(), block.size(), env_.volume(it->first));
        ++it;
    }

    limit(out, gain_);
    env_.link->send_audio(ts, out);

    float level = 0.0f;
    for (float v : out)
        if (v > level) level = v;
    if (level > 0.0f) env_.emit("qzm-audio-level", model::json::number32_text(level));

    if (ended && main_) {
        if (loops(main_->clip_id, main_->loop)) {
            // From the loop start on either road (a stream that began later starts over there).
            std::optional<double> duration;
            if (main_->end) duration = *main_->end - main_->loop_start;
            seek(main_->src, sample_index(main_->loop_start), duration);
        } else {
            std::string id = std::move(main_->clip_id);
            main_.reset();
            silent_ = 0;
            env_.emit("qzm-audio-level", model::json::number32_text(0.0f));
            env_.emit("qzm-clip-ended", model::json::quoted(id));
        }
    }
    if (j % 15 == 0) env_.link->shm_heartbeat();
}

void AudioMixer::release_all() {
    main_.reset();
    mix_.clear();
}

void AudioMixer::play(const PlayCmd& p, TimePoint now) {
    main_.reset();
    silent_ = 0;
    if (quiet_) {
        rebase(now);
        quiet_ = false;
    }
    MainClip m;
    m.clip_id = p.clip_id;
    m.end = p.end_secs;
    m.loop = p.loop_enabled;
    m.loop_start = p.loop_start_secs;
    std::optional<std::uint64_t> end;
    std::optional<double> duration;
    if (p.end_secs) {
        end = sample_index(*p.end_secs);
        duration = *p.end_secs - p.start_secs;
    }
    m.src = open(p.path, sample_index(p.start_secs), end, duration);
    main_ = std::move(m);
}

void AudioMixer::mix_clip(const MixClipCmd& c) {
    MixEntry m;
    std::optional<std::uint64_t> end;
    if (c.end_secs) end = sample_index(*c.end_secs);
    m.src = open(c.path, sample_index(c.start_secs), end, std::nullopt);
    m.loop = c.loop_enabled;
    m.loop_start = sample_index(c.loop_start_secs);
    mix_.insert_or_assign(c.clip_id, std::move(m));
}

void AudioMixer::on_command(const QzmCommand& cmd, TimePoint now) {
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, PlayCmd>) {
                play(c, now);
            } else if constexpr (std::is_same_v<T, MixClipCmd>) {
                mix_clip(c);
            } else if constexpr (std::is_same_v<T, StopMixClipCmd>) {
                mix_.erase(c.clip_id);
            } else if constexpr (std::is_same_v<T, SetEndCmd>) {
                if (!main_) return;
                main_->end = c.end_secs;
                main_->src.end.reset();
                if (c.end_secs) main_->src.end = sample_index(*c.end_secs);
            } else if constexpr (std::is_same_v<T, PauseCmd> || std::is_same_v<T, StopCmd>) {
                release_all();
                env_.emit("qzm-audio-level", model::json::number32_text(0.0f));
            }
            // Reconfigure: the audio sender is never rebuilt.
        },
        cmd.message);
}

void run_audio_sender(SenderIo& io, MixerEnv env) {
    AudioMixer mixer(std::move(env), io.now());
    for (;;) {
        Received r = io.recv_until(mixer.next_deadline(io.now()));
        if (r.closed()) return;
        if (r.timed_out()) {
            mixer.on_deadline(io.now());
            continue;
        }
        if (auto* play = std::get_if<PlayCmd>(&r.command.message)) {
            // A burst of plays: the last one wins. The first other command ends the burst and is
            // handled right after the play (a Stop queued behind a Play must still stop it).
            PlayCmd latest = *play;
            std::optional<QzmCommand> behind;
            for (Received more = io.try_recv(); more.is_command(); more = io.try_recv()) {
                if (auto* p = std::get_if<PlayCmd>(&more.command.message)) {
                    latest = *p;
                    continue;
                }
                behind = std::move(more.command);
                break;
            }
            mixer.on_command(QzmCommand{std::move(latest)}, io.now());
            if (behind) mixer.on_command(*behind, io.now());
            continue;
        }
        mixer.on_command(r.command, io.now());
    }
}

}  // namespace ruze::qzm_sender
