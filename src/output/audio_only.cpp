// The run of an audio-only clip: the black picture on the worker's 33 ms tick, and on each tick
// the sound that one ffmpeg reader delivered since the last.
#include "ingest/process.h"
#include "ingest/tools.h"
#include "output/audio_feeder.h"
#include "output/ndi_run.h"

namespace ruze::output {

namespace {
constexpr auto kTick = std::chrono::milliseconds(33);
}

ClipOutcome ndi_play_audio_only(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                                const std::string& clip_id, double start_secs) {
    if (auto early = drain_before_start(ctx)) return std::move(*early);

    const auto started = ctx.commands.now();
    ingest::ToolCommand cmd;
    cmd.program = ctx.tools.ffmpeg;
    cmd.args = audio_reader_args(path, start_secs, end_secs);
    cmd.out = ingest::Stream::Capture;
    cmd.on_start = [](pid_t pid) { ingest::hide_child_console(pid); };
    auto proc = ingest::ToolProcess::start(cmd);
    if (!proc) return {ClipOutcome::Failed{Error{"ffmpeg audio spawn: " + proc.error().message, {}}}};
    ingest::ToolProcess& ap = proc.value();
    auto feeder = std::make_unique<AudioFeeder>(ap.take_out());

    std::optional<double> live_end = end_secs;
    PlanarAudio planar;
    bool played = false;
    auto next_tick = ctx.commands.now();

    // Sends what the feeder has delivered; answers the greatest peak of it.
    auto forward_chunks = [&] {
        const float volume = live_volume(ctx.volumes, clip_id);
        float level = 0.0f;
        while (auto chunk = feeder->chunks().try_receive()) {
            level = std::max(level, apply_volume_and_level(*chunk, volume));
            if (chunk->size() != kChunkSamples) continue;
            to_planar(*chunk, planar);
            ctx.sender.send_audio(planar.frame());
            played = true;
        }
        return level;
    };
    auto stop_reader = [&] {
        feeder.reset();
        ap.terminate();
        ap.wait();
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
            stop_reader();
            if (t.kind == NdiCommandSource::Taken::Command) {
                if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
                    return {ClipOutcome::NewPlay{std::move(*p)}, played};
                if (std::holds_alternative<NdiCommand::Pause>(t.command->message))
                    return {ClipOutcome::Paused{}, played};
            }
            send_ndi_silence(ctx.sender);
            return {ClipOutcome::Stopped{}, played};
        }

        // A tick. Missed ticks come due at once, one after another.
        next_tick += kTick;
        ctx.sender.send_video(ctx.black);
        const float level = forward_chunks();
        if (level > 0.0f) emit_level(ctx.host, core::event::ndi_audio_clip_level, level);

        if (live_end) {
            const auto now = ctx.commands.now();
            const double elapsed = now > started ? std::chrono::duration<double>(now - started).count() : 0.0;
            if (start_secs + elapsed >= *live_end) {
                stop_reader();
                emit_level(ctx.host, core::event::ndi_audio_clip_level, 0.0f);
                return {ClipOutcome::Ended{}, played};
            }
        }
        if (feeder->finished()) {
            forward_chunks();  // what came between this tick's take and the end
            ap.wait_or_terminate(std::chrono::seconds(2));
            feeder.reset();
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
                return {ClipOutcome::Stopped{}, played};
            }
            if (next) return {ClipOutcome::NewPlay{std::move(*next)}, played};
            return {ClipOutcome::Ended{}, played};
        }
    }
}

}  // namespace ruze::output
