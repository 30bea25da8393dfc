// The run of an audio-only clip: the black picture on the worker's 33 ms tick, and on each tick
// the sound that is due. In process, a pass decodes the sound ahead and the tick's clock says
// how much of it is due; when the file does not open in process, one ffmpeg reader delivers it
// at real-time speed and each tick forwards what arrived since the last.
#include "core/process.h"
#include "core/tools.h"
#include "output/audio_feeder.h"
#include "output/ndi_run.h"
#include "platform/log.h"

namespace ruze::output {

namespace {

constexpr auto kAudioTick = std::chrono::milliseconds(33);

// Where a run's sound comes from.
class SoundSource {
public:
    virtual ~SoundSource() = default;
    // The next chunk due once `elapsed` of the clip's sound has played, if there is one.
    virtual std::optional<AudioChunk> due(SteadyClock::duration elapsed) = 0;
    // No more sound will come.
    virtual bool finished() = 0;
    // Ends the reading; the source is not used again.
    virtual void stop() = 0;
    // Ends it at the end of its sound, taking what came meanwhile.
    virtual void drain() {}
};

// The pass decoded in process: chunk j is due once j chunks' worth of sound has played.
class PassSound : public SoundSource {
public:
    explicit PassSound(std::unique_ptr<ClipPass> pass) : pass_(std::move(pass)) {}
    std::optional<AudioChunk> due(SteadyClock::duration elapsed) override {
        if (!pending_) pending_ = pass_->chunks->try_receive();
        if (!pending_) return std::nullopt;
        const double played = std::chrono::duration<double>(elapsed).count();
        if (static_cast<double>(released_) * kChunkSeconds > played + 1e-6) return std::nullopt;
        ++released_;
        AudioChunk out = std::move(pending_->samples);
        pending_.reset();
        return out;
    }
    bool finished() override { return !pending_ && pass_->chunks->closed() && pass_->chunks->size() == 0; }
    void stop() override { pass_.reset(); }

private:
    std::unique_ptr<ClipPass> pass_;
    std::optional<TimedChunk> pending_;
    std::uint64_t released_ = 0;
};

// The ffmpeg reader: what arrived is due. The reader and its feeder start and stop on a thread
// of their own, never on the worker.
class ReaderSound : public SoundSource {
public:
    explicit ReaderSound(AudioReader reader) : reader_(std::move(reader)) {}
    std::optional<AudioChunk> due(SteadyClock::duration) override {
        if (!reader_.sound) return std::nullopt;
        return reader_.sound->try_receive();
    }
    bool finished() override { return !reader_.sound || (reader_.sound->closed() && reader_.sound->size() == 0); }
    void stop() override {
        reader_.sound.reset();
        reader_.keep.reset();
    }

private:
    AudioReader reader_;
};

enum class SoundState { Opening, Open, Failed };

// The tick loop both sources share. `state` says whether the source has sound yet (a pass
// still opening has none); the elapsed sound time counts from the first tick it has. None when
// the source failed to open.
std::optional<ClipOutcome> tick_loop(RunContext& ctx, const std::optional<double>& end_secs,
                                     const std::string& clip_id, double start_secs, SoundSource& sound,
                                     const std::function<SoundState()>& state) {
    std::optional<double> live_end = end_secs;
    PlanarAudio planar;
    bool played = false;
    auto next_tick = ctx.commands.now();
    std::optional<SteadyClock::time_point> sound_start;

    // Sends what is due; answers the greatest peak of it.
    auto forward_chunks = [&](SteadyClock::duration elapsed) {
        const float volume = live_volume(ctx.volumes, clip_id);
        float level = 0.0f;
        while (auto chunk = sound.due(elapsed)) {
            level = std::max(level, apply_volume_and_level(*chunk, volume));
            if (chunk->size() != kChunkSamples) continue;
            to_planar(*chunk, planar);
            ctx.sender.send_audio(planar.frame());
            played = true;
        }
        return level;
    };

    for (;;) {
        auto t = ctx.commands.take_until(next_tick);
        if (t.kind == NdiCommandSource::Taken::Command) {
            if (auto* e = std::get_if<NdiCommand::SetEnd>(&t.command->message)) {
                live_end = e->end_secs;
                continue;
            }
        }
        if (t.kind != NdiCommandSource::Taken::Empty) {
            sound.stop();
            if (t.kind == NdiCommandSource::Taken::Command) {
                if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
                    return ClipOutcome{ClipOutcome::NewPlay{std::move(*p)}, played};
                if (std::holds_alternative<NdiCommand::Pause>(t.command->message))
                    return ClipOutcome{ClipOutcome::Paused{}, played};
            }
            send_ndi_silence(ctx.sender);
            return ClipOutcome{ClipOutcome::Stopped{}, played};
        }

        // A tick. Missed ticks come due at once, one after another.
        next_tick += kAudioTick;
        ctx.sender.send_video(ctx.black);
        const auto now = ctx.commands.now();
        if (!sound_start) {
            const SoundState st = state();
            if (st == SoundState::Failed) return std::nullopt;
            if (st == SoundState::Open) sound_start = now;
        }
        const auto elapsed = sound_start ? now - *sound_start : SteadyClock::duration::zero();
        const float level = sound_start ? forward_chunks(elapsed) : 0.0f;
        if (level > 0.0f) emit_level(ctx.host, core::event::ndi_audio_clip_level, level);

        if (live_end && start_secs + std::chrono::duration<double>(elapsed).count() >= *live_end) {
            sound.stop();
            emit_level(ctx.host, core::event::ndi_audio_clip_level, 0.0f);
            return ClipOutcome{ClipOutcome::Ended{}, played};
        }
        if (sound_start && sound.finished()) {
            forward_chunks(SteadyClock::duration::max());  // what came between this tick's take and the end
            sound.drain();
            emit_level(ctx.host, core::event::ndi_audio_clip_level, 0.0f);
            std::optional<NdiCommand::Play> next;
            for (;;) {
                auto c = ctx.commands.try_take();
                if (c.kind != NdiCommandSource::Taken::Command) break;
                if (auto* p = std::get_if<NdiCommand::Play>(&c.command->message)) {
                    next = std::move(*p);
                    continue;
                }
                if (std::holds_alternative<NdiCommand::SetEnd>(c.command->message)) break;
                send_ndi_silence(ctx.sender);
                return ClipOutcome{ClipOutcome::Stopped{}, played};
            }
            if (next) return ClipOutcome{ClipOutcome::NewPlay{std::move(*next)}, played};
            return ClipOutcome{ClipOutcome::Ended{}, played};
        }
    }
}

ClipOutcome play_with_ffmpeg(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                             const std::string& clip_id, double start_secs) {
    auto started = start_ndi_audio_reader(ctx, end_secs, path, start_secs);
    if (auto* out = std::get_if<ClipOutcome>(&started)) return std::move(*out);
    AudioReader& reader = std::get<AudioReader>(started);
    const std::optional<double> live_end = reader.live_end;
    ReaderSound sound(std::move(reader));
    return *tick_loop(ctx, live_end, clip_id, start_secs, sound, [] { return SoundState::Open; });
}

}  // namespace

ClipOutcome ndi_play_audio_only(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                                const std::string& clip_id, double start_secs) {
    if (auto early = drain_before_start(ctx)) return std::move(*early);
    ClipPassSpec spec{path, start_secs, end_secs, std::nullopt, ctx.width, ctx.height, true};
    auto pass = ctx.start_pass(spec);
    std::shared_ptr<PassOpening> opening = pass->opening;
    if (opening->kind() != PassOpening::Kind::Failed) {
        PassSound sound(std::move(pass));
        auto out = tick_loop(ctx, end_secs, clip_id, start_secs, sound, [&] {
            switch (opening->kind()) {
                case PassOpening::Kind::Open: return SoundState::Open;
                case PassOpening::Kind::Failed: return SoundState::Failed;
                default: return SoundState::Opening;
            }
        });
        if (out) return std::move(*out);
        sound.stop();
    }
    if (opening->refused()) return {ClipOutcome::Failed{opening->failure()}};
    platform::log::warn("[NDI] in-process open failed for '" + path + "': " + opening->failure().full() +
              "; reading it with ffmpeg");
    return play_with_ffmpeg(ctx, end_secs, path, clip_id, start_secs);
}

}  // namespace ruze::output
