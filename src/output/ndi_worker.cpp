#include "output/ndi_worker.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/events.h"
#include "core/thread_priority.h"
#include "platform/log.h"

namespace ruze::output {

namespace {
constexpr auto kTick = std::chrono::milliseconds(33);
// How long shutdown waits for the clip decoders to notice that their passes are gone.
constexpr auto kDecoderDeadline = std::chrono::seconds(2);
}

std::chrono::milliseconds RestartBackoff::next() {
    const auto d = next_;
    next_ = std::min(next_ * 2, kMax);
    return d;
}

std::string FailureLog::line(const std::string& path, const std::string& error, SteadyClock::time_point now) {
    auto it = seen_.find(path);
    if (it == seen_.end() || it->second.error != error) {
        seen_[path] = Seen{error, now, 0};
        return "[NDI] error for '" + path + "': " + error;
    }
    Seen& s = it->second;
    if (now - s.logged < kInterval) {
        ++s.held;
        return {};
    }
    std::string out = "[NDI] error for '" + path + "': " + error;
    if (s.held) out += " (and " + std::to_string(s.held) + " more times since the last report)";
    s.logged = now;
    s.held = 0;
    return out;
}

NdiCommandSource::Taken NdiCommandSource::try_take() {
    if (auto c = channel_->try_receive()) return {Taken::Command, std::move(c)};
    return {channel_->closed() ? Taken::Closed : Taken::Empty, std::nullopt};
}

NdiCommandSource::Taken NdiCommandSource::take_until(SteadyClock::time_point deadline) {
    if (auto c = channel_->receive_until(deadline)) return {Taken::Command, std::move(c)};
    return {channel_->closed() ? Taken::Closed : Taken::Empty, std::nullopt};
}

float live_volume(VolumeTable& volumes, const std::string& clip_id) {
    std::lock_guard lock(volumes.mutex);
    auto it = volumes.value.find(clip_id);
    return it == volumes.value.end() ? 1.0f : static_cast<float>(it->second);
}

void send_ndi_silence(const platform::NdiSender& sender) {
    PlanarAudio silence;
    for (int i = 0; i < kSilenceBurstFrames; ++i) sender.send_audio(silence.frame());
}

void emit_level(core::Host& host, std::string_view event, float level) {
    if (!std::isfinite(level)) return;  // JSON has no infinity
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, level);
    core::emit_event(host, event, std::string(buf, r.ptr));
}

platform::Result<std::unique_ptr<platform::NdiSender>> open_ndi_sender(const std::string& name, std::uint32_t width,
                                                             std::uint32_t height) {
    auto runtime = platform::NdiRuntime::acquire();
    if (!runtime) {
        const std::string text = runtime.error().full();
        std::fprintf(stderr, "[NDI] SDK not available: %s\n", text.c_str());
        return runtime.error();
    }
    std::optional<platform::Error> failure;
    if (is_blank_name(name)) {
        failure = platform::Error{"Invalid configuration", {"Sender name cannot be empty or contain only whitespace"}};
    } else if (auto nul = name.find('\0'); nul != std::string::npos) {
        failure = platform::Error{"Invalid CString", {"nul byte found in provided data at position: "
                                                      + std::to_string(nul)}};
    }
    if (!failure) {
        auto sender = platform::NdiSender::create(runtime.value(), name, true, false);
        if (sender) {
            std::fprintf(stderr, "[NDI] Source '%s' active at %ux%u\n", name.c_str(), width, height);
            return std::move(sender.value());
        }
        failure = sender.error();
    }
    // The runtime reference goes with `runtime` as this returns.
    std::fprintf(stderr, "[NDI] Failed to create sender '%s': %s\n", name.c_str(), failure->full().c_str());
    return *failure;
}

namespace {

class Worker {
public:
    Worker(std::unique_ptr<platform::NdiSender> sender, const NdiWorkerConfig& config, NdiCommandSource& commands,
           core::Host& host, std::shared_ptr<VolumeTable> volumes, std::shared_ptr<LoopTable> loops)
        : sender_(std::move(sender)),
          config_(config),
          commands_(commands),
          host_(host),
          volumes_(std::move(volumes)),
          loops_(std::move(loops)),
          pictures_(make_bgra_pool(config.width, config.height)),
          black_pixels_(black_pixels(config.width, config.height)),
          black_(video_frame(config.width, config.height, {30, 1}, black_pixels_.data())),
          held_{black_pixels_, {30, 1}, commands.now()},
          next_tick_(commands.now()) {}

    void run() {
        for (;;) {
            auto t = idle_until(std::nullopt);
            if (t.kind == NdiCommandSource::Taken::Closed) return;
            auto* p = std::get_if<NdiCommand::Play>(&t.command->message);
            if (!p) continue;  // SetEnd, Pause, Stop: nothing plays
            if (auto play = drain_before_start(std::move(*p))) play_from(std::move(*play));
        }
    }

private:
    // Idle output (black and one silent frame a tick) until a command comes or the deadline
    // passes (Empty).
    NdiCommandSource::Taken idle_until(std::optional<SteadyClock::time_point> deadline) {
        for (;;) {
            const bool deadline_first = deadline && *deadline < next_tick_;
            auto t = commands_.take_until(deadline_first ? *deadline : next_tick_);
            if (t.kind != NdiCommandSource::Taken::Empty) return t;
            if (deadline_first || (deadline && commands_.now() >= *deadline)) return t;
            next_tick_ += kTick;
            sender_->send_video(black_);
            note_sent(held_, commands_.now(), {30, 1});
            sender_->send_audio(silence_.frame());
        }
    }

    // A burst of fires starts only the last; a Stop among them leaves the worker idle.
    std::optional<NdiCommand::Play> drain_before_start(NdiCommand::Play play) {
        for (;;) {
            auto t = commands_.try_take();
            if (t.kind != NdiCommandSource::Taken::Command) return play;
            if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message)) {
                play = std::move(*p);
                continue;
            }
            if (std::holds_alternative<NdiCommand::Stop>(t.command->message)) return std::nullopt;
            return play;
        }
    }

    bool loops(const NdiCommand::Play& play) {
        std::lock_guard lock(loops_->mutex);
        auto it = loops_->value.find(play.clip_id);
        return it == loops_->value.end() ? play.loop_mode : it->second;
    }

    // The spec of a looping clip's next pass, from its in point.
    ClipPassSpec loop_pass_spec(const NdiCommand::Play& play) const {
        return ClipPassSpec{play.path,     play.in_point_secs, play.end_secs, play.frame_rate,
                            config_.width, config_.height,      false,         pictures_};
    }

    // The pass decoded ahead for this play's loop start, when there is one.
    std::unique_ptr<ClipPass> take_prefetch(const NdiCommand::Play& play) {
        auto pass = std::move(prefetch_);
        const ClipPassSpec want = loop_pass_spec(play);
        if (pass && (prefetch_spec_.path != want.path || prefetch_spec_.start_secs != want.start_secs ||
                     prefetch_spec_.end_secs != want.end_secs))
            pass.reset();
        return pass;
    }

    // Back to the idle loop: black is the picture on the output again.
    void go_idle() {
        prefetch_.reset();
        held_.pixels = black_pixels_;
        held_.rate = {30, 1};
    }

    // Plays the Play and whatever follows it, until the worker is idle again.
    void play_from(NdiCommand::Play play) {
        play_chain(std::move(play));
        go_idle();
    }

    void play_chain(NdiCommand::Play play) {
        double start = play.start_secs;
        std::unique_ptr<ClipPass> pass;
        for (;;) {
            // A looping clip gets its loop start decoded ahead once its own picture is out, so
            // the next pass is ready when this one ends.
            std::function<void()> on_playing;
            if (!play.audio_only && loops(play))
                on_playing = [this, &play] {
                    if (prefetch_) return;
                    prefetch_spec_ = loop_pass_spec(play);
                    prefetch_ = config_.start_pass(prefetch_spec_);
                };
            RunContext ctx{*sender_,       commands_,     host_,  *volumes_, config_.width,
                           config_.height, config_.tools, black_, held_,     config_.start_pass,
                           std::move(on_playing), pictures_};
            ClipOutcome out = play.audio_only ? ndi_play_audio_only(ctx, play.end_secs, play.path, play.clip_id, start)
                                              : ndi_play_clip(ctx, play.end_secs, play.path, play.clip_id, start,
                                                              play.frame_rate, std::move(pass));
            pass.reset();
            if (out.played) backoff_.reset();
            if (!std::holds_alternative<ClipOutcome::Ended>(out.value)) prefetch_.reset();
            if (auto* np = std::get_if<ClipOutcome::NewPlay>(&out.value)) {
                play = std::move(np->play);
                start = play.start_secs;
                continue;
            }
            if (std::holds_alternative<ClipOutcome::Stopped>(out.value)) {
                emit_level(host_, core::event::ndi_audio_level, 0.0f);
                return;
            }
            if (auto* paused = std::get_if<ClipOutcome::Paused>(&out.value)) {
                emit_level(host_, core::event::ndi_audio_level, 0.0f);
                auto next = pause_loop(std::move(paused->pixels));
                if (!next) return;
                play = std::move(*next);
                start = play.start_secs;
                continue;
            }
            if (auto* failed = std::get_if<ClipOutcome::Failed>(&out.value)) {
                std::string line = failure_log_.line(play.path, failed->error.full(), commands_.now());
                if (!line.empty()) platform::log::error(line);
            }
            // Ended, or Failed treated as ended.
            if (!loops(play)) {
                core::emit_event(host_, core::event::ndi_clip_ended, model::json::quoted(play.clip_id));
                return;
            }
            if (!out.played) {
                // Failed at once: wait before the next try, so a missing file can't spin up
                // ffmpeg after ffmpeg. The output stays fed and commands are taken meanwhile.
                auto t = idle_until(commands_.now() + backoff_.next());
                if (t.kind == NdiCommandSource::Taken::Closed) return;
                if (t.kind == NdiCommandSource::Taken::Command) {
                    auto& v = t.command->message;
                    if (auto* p = std::get_if<NdiCommand::Play>(&v)) {
                        play = std::move(*p);
                        start = play.start_secs;
                        continue;
                    }
                    if (std::holds_alternative<NdiCommand::Stop>(v)) return;
                    if (std::holds_alternative<NdiCommand::Pause>(v)) {
                        auto next = pause_loop({});
                        if (!next) return;
                        play = std::move(*next);
                        start = play.start_secs;
                        continue;
                    }
                    // SetEnd: nothing plays; the restart goes ahead.
                }
            }
            start = play.in_point_secs;
            if (!play.audio_only) pass = take_prefetch(play);
        }
    }

    // Repeats the held picture (black when it has the wrong size) each tick, without sound,
    // until a Play (answered) or a Stop or the closed channel (none). The picture stays held for
    // the clip that a Play starts.
    std::optional<NdiCommand::Play> pause_loop(Pixels pixels) {
        prefetch_.reset();
        // The black made once stands in for a picture of the wrong size: nothing frame-sized is
        // made on this thread.
        const bool fits = pixels.size() == black_pixels_.size();
        held_.pixels = fits ? std::move(pixels) : black_pixels_;
        held_.rate = {30, 1};
        const auto frame = video_frame(config_.width, config_.height, {30, 1}, held_.pixels.data());
        for (;;) {
            auto t = commands_.take_until(next_tick_);
            if (t.kind == NdiCommandSource::Taken::Closed) return std::nullopt;
            if (t.kind == NdiCommandSource::Taken::Empty) {
                next_tick_ += kTick;
                sender_->send_video(frame);
                note_sent(held_, commands_.now(), {30, 1});
                continue;
            }
            auto& v = t.command->message;
            if (auto* p = std::get_if<NdiCommand::Play>(&v)) return std::move(*p);
            if (std::holds_alternative<NdiCommand::Stop>(v)) return std::nullopt;
        }
    }

    std::unique_ptr<platform::NdiSender> sender_;
    NdiWorkerConfig config_;
    NdiCommandSource& commands_;
    core::Host& host_;
    std::shared_ptr<VolumeTable> volumes_;
    std::shared_ptr<LoopTable> loops_;
    std::shared_ptr<core::FramePool> pictures_;
    Pixels black_pixels_;
    NDIlib_video_frame_v2_t black_;
    HeldPicture held_;
    PlanarAudio silence_;  // the idle tick's silent frame, made once
    std::unique_ptr<ClipPass> prefetch_;  // the loop start of the clip playing, decoded ahead
    ClipPassSpec prefetch_spec_;
    SteadyClock::time_point next_tick_;
    RestartBackoff backoff_;
    FailureLog failure_log_;
};

}  // namespace

void run_ndi_worker(std::unique_ptr<platform::NdiSender> sender, const NdiWorkerConfig& config,
                    NdiCommandSource& commands, core::Host& host, std::shared_ptr<VolumeTable> volumes,
                    std::shared_ptr<LoopTable> loops) {
    // This thread paces the output: every picture's send waits for the runtime's clock here.
    core::raise_thread_priority("[NDI] worker");
    std::unique_ptr<Worker> worker;
    try {
        worker = std::make_unique<Worker>(std::move(sender), config, commands, host, std::move(volumes), std::move(loops));
    } catch (const std::bad_alloc&) {
        // No picture to keep the source fed with: no NDI output this run.
        platform::log::error("[NDI] black frame allocation failed for " + std::to_string(config.width) + "x" +
                   std::to_string(config.height));
        return;
    }
    worker->run();
    worker.reset();
    if (!wait_for_clip_decoders(kDecoderDeadline))
        platform::log::warn("[NDI] " + std::to_string(live_clip_decoders())
                            + " clip decoders still running at shutdown");
}

void drain_ndi_commands(NdiCommandSource& commands) {
    for (;;) {
        auto t = commands.take_until(SteadyClock::time_point::max());
        if (t.kind == NdiCommandSource::Taken::Closed) return;
    }
}

}  // namespace ruze::output
