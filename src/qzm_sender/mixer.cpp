#include "qzm_sender/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/json.h"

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

// Appends what a stream has ready; returns whether its thread has finished.
bool catch_up(std::unique_ptr<SampleStream>& s, std::vector<float>& buf) {
    if (!s) return true;
    if (s->poll(buf)) {
        s.reset();
        return true;
    }
    return false;
}

}  // namespace

AudioMixer::AudioMixer(MixerEnv env, TimePoint task_start) : env_(std::move(env)), base_(task_start) {}

bool AudioMixer::active() const {
    return main_.has_value() || !cached_mix_.empty() || !stream_mix_.empty() || silent_ < kQuietAfterBlocks ||
           env_.link->udp_receiver_count() > 0;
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
    // Main stream catch-up; a finished stream whose clip is now cached continues from the cache.
    if (main_ && main_->streaming && main_->stream) {
        if (catch_up(main_->stream, main_->buf)) {
            main_->stream_done = true;
            if (DecodedClip whole = env_.sources->cached(main_->path)) {
                std::size_t len = whole->size();
                main_->data = whole;
                main_->pos = capped(std::uint64_t(capped(sample_index(main_->start), len)) + main_->spos, len);
                main_->end_pos = main_->end ? capped(sample_index(*main_->end), len) : len;
                main_->streaming = false;
                main_->buf.clear();
                main_->spos = 0;
            }
        }
    }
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
        const float* src = nullptr;
        std::size_t n = 0;
        if (!main_->streaming) {
            if (main_->pos < main_->end_pos) {
                n = std::min(main_->end_pos - main_->pos, kBlockFloats);
                src = main_->data->data() + main_->pos;
                ended = main_->pos + kBlockFloats >= main_->end_pos;
                main_->pos += n;
            } else {
                ended = true;
            }
        } else {
            const std::uint64_t stream_end =
                main_->end ? saturating_count((*main_->end - main_->start) * 96000.0) : std::numeric_limits<std::uint64_t>::max();
            if (main_->spos >= stream_end) {
                ended = true;
            } else if (main_->spos >= main_->buf.size()) {
                // A stream that yields nothing (an unreadable file) ends when its thread does.
                ended = main_->stream_done;
                ++silent_;
            } else {
                std::size_t stop = std::min<std::uint64_t>({main_->buf.size(), stream_end, main_->spos + kBlockFloats});
                src = main_->buf.data() + main_->spos;
                n = stop - main_->spos;
                main_->spos = stop;
                ended = main_->spos >= stream_end;
            }
        }
        if (n) {
            const float vol = env_.volume(main_->clip_id);
            for (std::size_t i = 0; i < n; ++i) out[i] = src[i] * vol;
        }
    } else {
        ++silent_;
    }

    for (auto it = cached_mix_.begin(); it != cached_mix_.end();) {
        CachedMix& m = it->second;
        if (m.pos >= m.end) {
            if (!loops(it->first, m.loop)) {
                it = cached_mix_.erase(it);
                continue;
            }
            m.pos = m.loop_start;
        }
        if (m.pos < m.end) {
            std::size_t n = std::min(m.end - m.pos, kBlockFloats);
            mix_into(out.data(), m.data->data() + m.pos, n, env_.volume(it->first));
            m.pos += n;
        }
        ++it;
    }

    for (auto it = stream_mix_.begin(); it != stream_mix_.end();) {
        StreamMix& m = it->second;
        if (!m.done) m.done = catch_up(m.stream, m.buf);
        const std::uint64_t end = m.end.value_or(std::numeric_limits<std::uint64_t>::max());
        if (m.pos < m.buf.size() && m.pos < end) {
            std::size_t stop = std::min<std::uint64_t>({m.buf.size(), end, m.pos + kBlockFloats});
            mix_into(out.data(), m.buf.data() + m.pos, stop - m.pos, env_.volume(it->first));
            m.pos = stop;
        }
        const bool finished = m.pos >= end || (m.pos >= m.buf.size() && m.done);
        if (finished) {
            if (!loops(it->first, m.loop)) {
                it = stream_mix_.erase(it);
                continue;
            }
            m.stream = env_.sources->stream(m.path, sample_index(m.loop_start), std::nullopt, 4);
            m.done = false;
            m.buf.clear();
            m.pos = 0;
        }
        ++it;
    }

    limit(out, gain_);
    env_.link->send_audio(ts, out);

    float level = 0.0f;
    for (float v : out)
        if (v > level) level = v;
    if (level > 0.0f) env_.emit("qzm-audio-level", json::number32_text(level));

    if (ended && main_) {
        if (loops(main_->clip_id, main_->loop)) {
            if (!main_->streaming)
                main_->pos = capped(sample_index(main_->loop_start), main_->data->size());
            else
                main_->spos = 0;  // the stream began at the clip's start, so it loops from there
        } else {
            std::string id = std::move(main_->clip_id);
            main_.reset();
            silent_ = 0;
            env_.emit("qzm-audio-level", json::number32_text(0.0f));
            env_.emit("qzm-clip-ended", json::quoted(id));
        }
    }
    if (j % 15 == 0) env_.link->shm_heartbeat();
}

void AudioMixer::release_all() {
    main_.reset();
    cached_mix_.clear();
    stream_mix_.clear();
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
    m.path = p.path;
    m.start = p.start_secs;
    m.end = p.end_secs;
    m.loop = p.loop_enabled;
    m.loop_start = p.loop_start_secs;
    if (DecodedClip whole = env_.sources->cached(p.path)) {
        std::size_t len = whole->size();
        m.data = whole;
        m.pos = capped(sample_index(p.start_secs), len);
        m.end_pos = p.end_secs ? capped(sample_index(*p.end_secs), len) : len;
    } else {
        std::optional<double> duration;
        if (p.end_secs) duration = *p.end_secs - p.start_secs;
        m.stream = env_.sources->stream(p.path, sample_index(p.start_secs), duration, 8);
        m.streaming = true;
    }
    main_ = std::move(m);
}

void AudioMixer::mix_clip(const MixClipCmd& c) {
    if (DecodedClip whole = env_.sources->cached(c.path)) {
        std::size_t len = whole->size();
        CachedMix m;
        m.data = whole;
        m.pos = capped(sample_index(c.start_secs), len);
        m.end = c.end_secs ? capped(sample_index(*c.end_secs), len) : len;
        m.loop = c.loop_enabled;
        m.loop_start = capped(sample_index(c.loop_start_secs), len);
        stream_mix_.erase(c.clip_id);
        cached_mix_[c.clip_id] = std::move(m);
        return;
    }
    StreamMix m;
    m.path = c.path;
    m.stream = env_.sources->stream(c.path, sample_index(c.start_secs), std::nullopt, 4);
    if (c.end_secs) {
        std::uint64_t e = sample_index(*c.end_secs), s = sample_index(c.start_secs);
        m.end = e > s ? e - s : 0;
    }
    m.loop = c.loop_enabled;
    m.loop_start = c.loop_start_secs;
    cached_mix_.erase(c.clip_id);
    stream_mix_[c.clip_id] = std::move(m);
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
                cached_mix_.erase(c.clip_id);
                stream_mix_.erase(c.clip_id);
            } else if constexpr (std::is_same_v<T, SetEndCmd>) {
                if (!main_) return;
                main_->end = c.end_secs;
                if (!main_->streaming) {
                    std::size_t len = main_->data->size();
                    main_->end_pos = c.end_secs ? capped(sample_index(*c.end_secs), len) : len;
                }
            } else if constexpr (std::is_same_v<T, PauseCmd> || std::is_same_v<T, StopCmd>) {
                release_all();
                env_.emit("qzm-audio-level", json::number32_text(0.0f));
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
            // A burst of plays: the last one wins; the first other command ends the drain and is
            // dropped.
            PlayCmd latest = *play;
            for (Received more = io.try_recv(); more.is_command(); more = io.try_recv()) {
                if (auto* p = std::get_if<PlayCmd>(&more.command.message)) {
                    latest = *p;
                    continue;
                }
                break;
            }
            mixer.on_command(QzmCommand{std::move(latest)}, io.now());
            continue;
        }
        mixer.on_command(r.command, io.now());
    }
}

}  // namespace ruze::qzm_sender
