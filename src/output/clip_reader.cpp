// The run of a clip with a picture on the NDI output. In process: a pass decodes pictures and
// sound on threads of their own; this run sends each picture when the runtime's video clock
// lets it go, with the sound of that picture's interval, and repeats the picture on the output
// while the next one is not ready (the clip opening, or a stall). The fallback when the file
// does not open in process: one ffmpeg writes BGRA frames at the output size, another 48 kHz
// stereo float sound at real-time speed, and each frame goes out with the sound that arrived
// meanwhile.
#include <cerrno>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "core/detached_threads.h"
#include "core/process.h"
#include "core/text.h"
#include "core/thread_priority.h"
#include "core/tools.h"
#include "output/audio_feeder.h"
#include "output/ndi_run.h"
#include "platform/log.h"

namespace ruze::output {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr int kReadSliceMs = 4;  // how long a frame read waits before the commands are looked at again
constexpr int kStartSliceMs = 2;  // the same for the wait for the readers to start

FrameRate probe_rate(const ReaderTools& tools, const std::string& path) {
    core::ToolCommand cmd;
    cmd.program = tools.ffprobe;
    cmd.args = probe_args(path);
    cmd.out = core::Stream::Capture;
    cmd.out_cap = 4096;
    core::ToolRun run = core::run_tool_for(cmd, kProbeLimit);
    if (run.outcome == core::ToolRun::Outcome::Exited)
        if (auto rate = parse_frame_rate(core::utf8_lossy(run.out))) return *rate;
    return {30, 1};
}

platform::Result<core::ToolProcess> start_reader(const std::string& program, std::vector<std::string> args) {
    core::ToolCommand cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.out = core::Stream::Capture;
    cmd.on_start = [](pid_t pid) { core::hide_child_console(pid); };
    return core::ToolProcess::start(cmd);
}

void stop_process(core::ToolProcess& p) {
    p.terminate();
    p.wait();
}

// The fallback's readers live on a thread of their own: it probes the frame rate, starts both
// readers, and holds them until the run lets them go, then stops them (or, at the end of the
// stream, lets the picture reader finish). So the worker goes on sending the picture on the
// output at every tick while they start and never waits for them to end. The readers are this
// thread's children: their parent-death signal comes when it ends, so it ends after them.
class FallbackReaders {
public:
    struct Started {
        FrameRate rate{30, 1};
        int video_fd = -1;  // owned by the readers' thread
        int audio_fd = -1;  // the caller's to close
    };

    // Waits for the release, then stops both readers; its thread counts as a clip decoder.
    void run(const ReaderTools& tools, const std::string& path, double start_secs,
             const std::optional<double>& end_secs, std::optional<FrameRate> frame_rate, std::uint32_t width,
             std::uint32_t height) {
        const FrameRate rate = frame_rate ? *frame_rate : probe_rate(tools, path);
        std::optional<core::ToolProcess> video, audio;
        std::optional<platform::Error> error;
        if (!released()) {
            auto v = start_reader(tools.ffmpeg, video_reader_args(path, start_secs, end_secs, width, height));
            if (!v) {
                error = platform::Error{"ffmpeg video spawn: " + v.error().message, {}};
            } else {
                video = std::move(v.value());
                auto a = start_reader(tools.ffmpeg, audio_reader_args(path, start_secs, end_secs));
                if (a) audio = std::move(a.value());
                else error = platform::Error{"ffmpeg audio spawn: " + a.error().message, {}};
            }
        }
        std::unique_lock lock(m_);
        if (error) {
            error_ = std::move(error);
        } else if (video && audio) {
            started_ = Started{rate, video->out_fd(), audio->take_out()};
        }
        done_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        const bool at_end = at_end_;
        lock.unlock();
        if (video) {
            if (at_end && !error) video->wait_or_terminate(std::chrono::seconds(2));
            else stop_process(*video);
        }
        if (audio) stop_process(*audio);
    }

    // None while still starting after `slice`; then the readers, or the failure.
    std::optional<platform::Result<Started>> taken(std::chrono::milliseconds slice) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, slice, [&] { return done_; })) return std::nullopt;
        if (error_) return platform::Result<Started>(*error_);
        if (!started_) return platform::Result<Started>(platform::Error{"ffmpeg readers not started", {}});
        return platform::Result<Started>(*started_);
    }

    // The run is done with the readers: stopped at once, or (at the end of the stream) the
    // picture reader given time to end by itself, bounded so one that hangs can't stay.
    void release(bool at_end_of_stream) {
        {
            std::lock_guard lock(m_);
            released_ = true;
            at_end_ = at_end_of_stream;
        }
        cv_.notify_all();
    }

private:
    bool released() {
        std::lock_guard lock(m_);
        return released_;
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool released_ = false;
    bool at_end_ = false;
    std::optional<platform::Error> error_;
    std::optional<Started> started_;
};

SteadyClock::duration period_of(FrameRate r) {
    return std::chrono::nanoseconds(1'000'000'000LL * r.second / r.first);
}

// When the picture on the output goes out again. The runtime's clock lets one picture go per
// slot and keeps its cadence for a picture that comes a little late; one more than a period late
// starts it anew. So the picture is repeated only half a period after a slot went by without a
// new one.
class OutputCadence {
public:
    explicit OutputCadence(SteadyClock::time_point now) : slot_(now) {}
    void sent_at(SteadyClock::time_point now, FrameRate rate) {
        const auto p = period_of(rate);
        slot_ = now < slot_ + 2 * p ? slot_ + p : now;
    }
    SteadyClock::time_point repeat_deadline(FrameRate rate) const {
        const auto p = period_of(rate);
        return slot_ + p + p / 2;
    }

private:
    SteadyClock::time_point slot_;  // when the last picture's slot was, on the runtime's cadence
};

// Sends the held picture again when its repeat is due.
void repeat_held_if_due(RunContext& ctx, OutputCadence& cadence) {
    if (ctx.commands.now() < cadence.repeat_deadline(ctx.held.rate)) return;
    ctx.sender.send_video(video_frame(ctx.width, ctx.height, ctx.held.rate, ctx.held.pixels.data()));
    cadence.sent_at(ctx.commands.now(), ctx.held.rate);
}

}  // namespace

std::vector<std::string> probe_args(const std::string& path) {
    return {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate", "-of", "csv=p=0", path};
}

std::vector<std::string> video_reader_args(const std::string& path, double start, const std::optional<double>& end,
                                           std::uint32_t width, std::uint32_t height) {
    std::vector<std::string> a{"-accurate_seek", "-ss", seconds_text(start), "-i", path};
    if (end) {
        a.push_back("-t");
        a.push_back(duration_text(*end, start));
    }
    const std::string w = std::to_string(width), h = std::to_string(height);
    a.push_back("-vf");
    a.push_back("scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                ":(ow-iw)/2:(oh-ih)/2:black,format=bgra");
    for (const char* s : {"-f", "rawvideo", "-pix_fmt", "bgra", "-an", "pipe:1"}) a.push_back(s);
    return a;
}

std::vector<std::string> audio_reader_args(const std::string& path, double start, const std::optional<double>& end) {
    std::vector<std::string> a{"-accurate_seek", "-ss", seconds_text(start), "-re", "-i", path};
    if (end) {
        a.push_back("-t");
        a.push_back(duration_text(*end, start));
    }
    for (const char* s : {"-vn", "-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"}) a.push_back(s);
    return a;
}

namespace {

// The end of the pictures: the level drops to 0 and one look at the commands decides between a
// new clip, a stop (a Pause found now stops too) and the clip's end.
ClipOutcome after_end_of_stream(RunContext& ctx, bool played) {
    emit_level(ctx.host, core::event::ndi_audio_level, 0.0f);
    auto t = ctx.commands.try_take();
    if (t.kind == NdiCommandSource::Taken::Command) {
        if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
            return {ClipOutcome::NewPlay{std::move(*p)}, played};
        if (std::holds_alternative<NdiCommand::Pause>(t.command->message) ||
            std::holds_alternative<NdiCommand::Stop>(t.command->message)) {
            send_ndi_silence(ctx.sender);
            return {ClipOutcome::Stopped{}, played};
        }
    }
    return {ClipOutcome::Ended{}, played};
}

}  // namespace

// Commands that came before the clip started: a newer Play wins, a Stop ends it unstarted.
std::optional<ClipOutcome> drain_before_start(RunContext& ctx) {
    std::optional<NdiCommand::Play> held;
    for (bool reading = true; reading;) {
        auto t = ctx.commands.try_take();
        if (t.kind != NdiCommandSource::Taken::Command) break;
        if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
            held = std::move(*p);
        else if (std::holds_alternative<NdiCommand::Stop>(t.command->message))
            return ClipOutcome{ClipOutcome::Stopped{}};
        else
            reading = false;
    }
    if (held) return ClipOutcome{ClipOutcome::NewPlay{std::move(*held)}};
    return std::nullopt;
}

ClipOutcome ndi_play_clip_ffmpeg(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                                 const std::string& clip_id, double start_secs, std::optional<FrameRate> frame_rate) {
    if (auto early = drain_before_start(ctx)) return std::move(*early);

    std::optional<double> live_end = end_secs;
    OutputCadence cadence(ctx.commands.now());  // the run starts right after a send
    auto readers = std::make_shared<FallbackReaders>();
    try {
        core::start_detached("ndi readers", [readers, tools = ctx.tools, path, start_secs, end_secs, frame_rate,
                                             w = ctx.width, h = ctx.height, live = count_clip_thread()] {
            core::name_thread("ndi readers");
            readers->run(tools, path, start_secs, end_secs, frame_rate, w, h);
        });
    } catch (const std::system_error& e) {
        return {ClipOutcome::Failed{platform::Error{"ffmpeg reader start", {e.what()}}}};
    }
    // Released whichever way the run leaves; the end of the stream says so first.
    struct Release {
        FallbackReaders& readers;
        bool at_end = false;
        ~Release() { readers.release(at_end); }
    } release{*readers};
    // Until both readers run: the picture on the output at every tick, and the commands, looked
    // at between short waits for the readers.
    std::optional<platform::Result<FallbackReaders::Started>> started;
    while (!(started = readers->taken(std::chrono::milliseconds(kStartSliceMs)))) {
        auto t = ctx.commands.try_take();
        if (t.kind == NdiCommandSource::Taken::Command) {
            if (auto* e = std::get_if<NdiCommand::SetEnd>(&t.command->message)) {
                live_end = e->end_secs;
                continue;
            }
        }
        if (t.kind != NdiCommandSource::Taken::Empty) {
            if (t.kind == NdiCommandSource::Taken::Command) {
                if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
                    return {ClipOutcome::NewPlay{std::move(*p)}, false};
                if (std::holds_alternative<NdiCommand::Pause>(t.command->message))
                    return {ClipOutcome::Paused{Pixels(static_cast<std::size_t>(ctx.width) * ctx.height * 4, 0)}, false};
            }
            send_ndi_silence(ctx.sender);
            return {ClipOutcome::Stopped{}, false};
        }
        repeat_held_if_due(ctx, cadence);
    }
    if (!started->ok()) return {ClipOutcome::Failed{started->error()}};
    const FrameRate rate = started->value().rate;
    const int fd = started->value().video_fd;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups per frame; a refusal changes nothing
    AudioFeeder feeder(started->value().audio_fd);

    // Two buffers used in turn: one is read into while the other keeps the last frame sent.
    const std::size_t frame_bytes = static_cast<std::size_t>(ctx.width) * ctx.height * 4;
    Pixels bufs[2];
    try {
        bufs[0] = Pixels(frame_bytes, 0);
        bufs[1] = Pixels(frame_bytes, 0);
    } catch (const std::bad_alloc&) {
        return {ClipOutcome::Failed{platform::Error{"video frame alloc: out of memory", {}}}};
    }
    int reading = 0;
    bool sent_any = false;
    std::size_t filled = 0;
    std::uint64_t frame_no = 1;
    PlanarAudio planar;

    auto last_sent = [&] { return sent_any ? std::move(bufs[reading ^ 1]) : Pixels(frame_bytes, 0); };

    for (;;) {
        auto t = ctx.commands.try_take();
        if (t.kind == NdiCommandSource::Taken::Command) {
            if (auto* e = std::get_if<NdiCommand::SetEnd>(&t.command->message)) {
                live_end = e->end_secs;  // the frame being read goes on where it was
                continue;
            }
        }
        if (t.kind != NdiCommandSource::Taken::Empty) {
            release.readers.release(false);
            if (t.kind == NdiCommandSource::Taken::Command) {
                if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
                    return {ClipOutcome::NewPlay{std::move(*p)}, sent_any};
                if (std::holds_alternative<NdiCommand::Pause>(t.command->message))
                    return {ClipOutcome::Paused{last_sent()}, sent_any};
            }
            send_ndi_silence(ctx.sender);
            return {ClipOutcome::Stopped{}, sent_any};
        }

        // A reader that has not written the next picture in time (opening, or stalled) leaves
        // the picture on the output going out again.
        repeat_held_if_due(ctx, cadence);
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, kReadSliceMs);
        if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
        ssize_t n = pr < 0 ? -1 : ::read(fd, bufs[reading].data() + filled, frame_bytes - filled);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;  // end of the video stream; a partial frame is never sent
        filled += static_cast<std::size_t>(n);
        if (filled < frame_bytes) continue;

        ctx.sender.send_video(video_frame(ctx.width, ctx.height, rate, bufs[reading].data()));
        cadence.sent_at(ctx.commands.now(), rate);
        // The picture just sent is the one repeated until the next; its buffer is not read into
        // before the next has gone out, and the run's end leaves it held for what follows.
        ctx.held.pixels = bufs[reading];
        ctx.held.rate = rate;
        sent_any = true;
        reading ^= 1;
        filled = 0;

        const float volume = live_volume(ctx.volumes, clip_id);
        float level = 0.0f;
        while (auto chunk = feeder.chunks().try_receive()) {
            level = std::max(level, apply_volume_and_level(*chunk, volume));
            to_planar(*chunk, planar);
            ctx.sender.send_audio(planar.frame());
        }
        if (level > 0.0f) emit_level(ctx.host, core::event::ndi_audio_level, level);

        if (live_end && frame_no >= frame_limit(*live_end, start_secs, rate)) {
            release.readers.release(false);
            emit_level(ctx.host, core::event::ndi_audio_level, 0.0f);
            return {ClipOutcome::Ended{}, true};
        }
        ++frame_no;
    }

    // End of the stream: the video reader ends by itself, on the readers' thread.
    release.at_end = true;
    return after_end_of_stream(ctx, sent_any);
}

namespace {

// How long a wait lasts before the pass and the clock are looked at again.
constexpr auto kWaitSlice = std::chrono::milliseconds(2);
// How long the first picture waits for its sound to be decoded before it goes out without.
constexpr auto kFirstSoundWait = std::chrono::milliseconds(500);
// Frame times within a microsecond count as the same time.
constexpr double kSlack = 1e-6;

class InProcessRun {
public:
    InProcessRun(RunContext& ctx, ClipPass& pass, const std::optional<double>& end_secs, const std::string& clip_id,
                 double start_secs)
        : ctx_(ctx), pass_(pass), live_end_(end_secs), clip_id_(clip_id), start_secs_(start_secs) {}

    // The outcome, or none when the file did not open in process (failure() tells why).
    std::optional<ClipOutcome> run() {
        auto deadline = cadence_.repeat_deadline(ctx_.held.rate);
        SteadyClock::time_point sound_wait_until{};
        bool waited = false;  // the commands are looked at first, then after every wait
        for (;;) {
            auto t = waited ? ctx_.commands.take_until(std::min(deadline, ctx_.commands.now() + kWaitSlice))
                            : ctx_.commands.try_take();
            waited = true;
            if (t.kind == NdiCommandSource::Taken::Command) {
                if (auto* e = std::get_if<NdiCommand::SetEnd>(&t.command->message)) {
                    live_end_ = e->end_secs;
                    waited = false;
                    continue;
                }
            }
            if (t.kind != NdiCommandSource::Taken::Empty) return end_on_command(t);
            if (!open_) {
                const auto kind = pass_.opening->kind();
                if (kind == PassOpening::Kind::Failed) return std::nullopt;
                if (kind == PassOpening::Kind::Open) {
                    open_ = true;
                    rate_ = pass_.opening->rate();
                    sound_wait_until = ctx_.commands.now() + kFirstSoundWait;
                }
            }
            if (open_) {
                if (!next_) next_ = take_picture();
                if (next_) {
                    if (sent_ > 0 || sound_ready() || ctx_.commands.now() >= sound_wait_until) {
                        if (auto out = send_next()) return out;
                        deadline = cadence_.repeat_deadline(rate_);
                        waited = false;
                        continue;
                    }
                } else if (pictures_done_) {
                    return at_end_of_stream();
                }
            }
            if (ctx_.commands.now() >= deadline) {
                // Nothing new in time: the picture on the output goes out again.
                const FrameRate rate = sent_ ? rate_ : ctx_.held.rate;
                ctx_.sender.send_video(video_frame(ctx_.width, ctx_.height, rate, ctx_.held.pixels.data()));
                cadence_.sent_at(ctx_.commands.now(), rate);
                deadline = cadence_.repeat_deadline(rate);
                waited = false;
            }
        }
    }

    platform::Error failure() const {
        return pass_.opening->failure();
    }

private:
    std::optional<TimedPicture> take_picture() {
        auto p = pass_.pictures->try_receive();
        if (!p && pass_.pictures->closed()) {
            p = pass_.pictures->try_receive();  // one sent just before the close
            pictures_done_ = !p;
        }
        return p;
    }

    // The first chunk of sound is decoded, or the clip has none.
    bool sound_ready() {
        if (!pending_) pending_ = pass_.chunks->try_receive();
        if (pending_) return true;
        if (!pass_.chunks->closed()) return false;
        pending_ = pass_.chunks->try_receive();
        return true;
    }

    // Sends the next picture, then the sound from its time to the next picture's. An outcome
    // when the live out point is reached.
    std::optional<ClipOutcome> send_next() {
        TimedPicture pic = std::move(*next_);
        next_.reset();
        ctx_.sender.send_video(video_frame(ctx_.width, ctx_.height, rate_, pic.pixels.data()));
        cadence_.sent_at(ctx_.commands.now(), rate_);
        ++sent_;
        next_ = take_picture();
        const double period = static_cast<double>(rate_.second) / rate_.first;
        const double until = next_ ? std::max(next_->t, pic.t) : pic.t + period;
        release_sound(pic.t, until);
        ctx_.held.pixels = std::move(pic.pixels);
        ctx_.held.rate = rate_;
        if (sent_ == 1 && ctx_.on_playing) ctx_.on_playing();
        if (live_end_ && sent_ >= frame_limit(*live_end_, start_secs_, rate_)) {
            emit_level(ctx_.host, core::event::ndi_audio_level, 0.0f);
            return ClipOutcome{ClipOutcome::Ended{}, true};
        }
        return std::nullopt;
    }

    // Chunks that begin before `until` go out now. After the first picture, a chunk that ended
    // before this picture's time belongs to a picture already gone (the sound side fell behind):
    // it is dropped, so the sound comes back in step with the picture.
    void release_sound(double pic_t, double until) {
        const float volume = live_volume(ctx_.volumes, clip_id_);
        float level = 0.0f;
        std::size_t late = 0;
        for (;;) {
            if (!pending_) pending_ = pass_.chunks->try_receive();
            if (!pending_) break;
            if (sent_ > 1 && pending_->t + kChunkSeconds <= pic_t + kSlack) {
                pending_.reset();
                ++late;
                continue;
            }
            if (pending_->t >= until - kSlack) break;
            level = std::max(level, apply_volume_and_level(pending_->samples, volume));
            to_planar(pending_->samples, planar_);
            ctx_.sender.send_audio(planar_.frame());
            pending_.reset();
        }
        if (late)
            platform::log::warn("[NDI] sound fell behind its picture: " + std::to_string(late) +
                      " chunks dropped to bring it back in step");
        if (level > 0.0f) emit_level(ctx_.host, core::event::ndi_audio_level, level);
    }

    ClipOutcome end_on_command(NdiCommandSource::Taken& t) {
        const bool played = sent_ > 0;
        if (t.kind == NdiCommandSource::Taken::Command) {
            if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
                return {ClipOutcome::NewPlay{std::move(*p)}, played};
            if (std::holds_alternative<NdiCommand::Pause>(t.command->message))
                return {ClipOutcome::Paused{ctx_.held.pixels}, played};
        }
        send_ndi_silence(ctx_.sender);
        return {ClipOutcome::Stopped{}, played};
    }

    ClipOutcome at_end_of_stream() { return after_end_of_stream(ctx_, sent_ > 0); }

    RunContext& ctx_;
    ClipPass& pass_;
    std::optional<double> live_end_;
    const std::string& clip_id_;
    double start_secs_;
    bool open_ = false;
    bool pictures_done_ = false;
    FrameRate rate_{30, 1};
    std::optional<TimedPicture> next_;
    std::optional<TimedChunk> pending_;
    std::uint64_t sent_ = 0;
    OutputCadence cadence_{ctx_.commands.now()};  // the run starts right after a send
    PlanarAudio planar_;
};

}  // namespace

ClipOutcome ndi_play_clip(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                          const std::string& clip_id, double start_secs, std::optional<FrameRate> frame_rate,
                          std::unique_ptr<ClipPass> pass) {
    if (auto early = drain_before_start(ctx)) return std::move(*early);
    if (!pass)
        pass = ctx.start_pass(
            ClipPassSpec{path, start_secs, end_secs, frame_rate, ctx.width, ctx.height, false, ctx.pictures});
    InProcessRun run(ctx, *pass, end_secs, clip_id, start_secs);
    if (auto out = run.run()) return std::move(*out);
    const platform::Error why = run.failure();
    pass.reset();
    platform::log::warn("[NDI] in-process open failed for '" + path + "': " + why.full() + "; reading it with ffmpeg");
    return ndi_play_clip_ffmpeg(ctx, end_secs, path, clip_id, start_secs, frame_rate);
}

}  // namespace ruze::output
