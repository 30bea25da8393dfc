// The run of a clip with a picture on the NDI output. In process: a pass decodes pictures and
// sound on threads of their own; this run sends each picture when the runtime's video clock
// lets it go, with the sound of that picture's interval, and repeats the picture on the output
// while the next one is not ready (the clip opening, or a stall). The fallback when the file
// does not open in process: one ffmpeg writes BGRA frames at the output size, another 48 kHz
// stereo float sound at real-time speed, and each frame goes out with the sound that arrived
// meanwhile.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "core/detached_threads.h"
#include "core/frame_pool.h"
#include "core/process.h"
#include "core/text.h"
#include "core/thread_priority.h"
#include "core/tools.h"
#include "output/audio_feeder.h"
#include "output/ndi_run.h"
#include "platform/log.h"

namespace ruze::output {

namespace {

// The probe is judged by its progress, as every tool run is: it goes on while ffprobe uses CPU
// time or writes, however busy the machine, and is stopped after this long doing neither (an
// unreadable mount) or at the outer bound. The run holds its picture on the output meanwhile.
constexpr core::RunLimits kProbeLimits{std::chrono::minutes(1), std::chrono::seconds(5)};
constexpr int kReadSliceMs = 4;  // how long a frame read waits before the commands are looked at again
constexpr auto kStartSlice = std::chrono::milliseconds(2);  // the same for the wait for the readers to start

// A reader feeds a live output: it runs raised, as the link's decoder does, and says once which
// it got.
void raise_reader(pid_t pid) {
    core::hide_child_console(pid);
    const bool raised = core::raise_tool_priority(pid);
    static std::once_flag logged;
    std::call_once(logged, [raised] {
        if (raised) platform::log::info("[NDI] ffmpeg readers run at nice " + std::to_string(core::kPacingNice));
        else platform::log::warn("[NDI] ffmpeg readers run at normal priority (nice refused)");
    });
}

FrameRate probe_rate(const ReaderTools& tools, const std::string& path, std::stop_token stop) {
    core::ToolCommand cmd;
    cmd.program = tools.ffprobe;
    cmd.args = probe_args(path);
    cmd.out = core::Stream::Capture;
    cmd.out_cap = 4096;
    cmd.limits = kProbeLimits;
    cmd.on_start = [](pid_t pid) { (void)core::raise_tool_priority(pid); };
    core::ToolRun run = core::run_tool(cmd, std::move(stop));
    if (run.outcome == core::ToolRun::Outcome::Exited)
        if (auto rate = parse_frame_rate(core::utf8_lossy(run.out))) return *rate;
    return {30, 1};
}

platform::Result<core::ToolProcess> start_reader(const std::string& program, std::vector<std::string> args) {
    core::ToolCommand cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.out = core::Stream::Capture;
    cmd.on_start = raise_reader;
    return core::ToolProcess::start(cmd);
}

void stop_process(core::ToolProcess& p) {
    p.terminate();
    p.wait();
}

// The fallback's readers live on a thread of their own: it probes the frame rate, starts the
// readers, the sound's feeder and the picture buffers, and holds them until the run lets them
// go, then stops them (or, at the end of the stream, lets the picture reader finish). So the
// worker goes on sending the picture on the output at every tick while they start, makes no
// thread, process or frame-sized block between two ticks, and never waits for them to end. The
// readers are this thread's children: their parent-death signal comes when it ends, so it ends
// after them.
class FallbackReaders {
public:
    struct Plan {
        ReaderTools tools;
        std::string path;
        double start_secs = 0.0;
        std::optional<double> end_secs;
        std::optional<FrameRate> frame_rate;
        std::uint32_t width = 0, height = 0;
        bool picture = true;  // false: the sound reader alone (an audio-only clip)
        std::shared_ptr<core::FramePool> pool;
    };
    struct Started {
        FrameRate rate{30, 1};
        int video_fd = -1;  // non-blocking, owned by the readers' thread; -1 without a picture
        std::shared_ptr<core::BoundedChannel<AudioChunk>> sound;  // closed after the last chunk
        Pixels buffers[2];  // picture-sized, read into in turn
    };

    // Waits for the release, then stops the readers; its thread counts as a clip decoder.
    void run(const Plan& plan) {
        const FrameRate rate = !plan.picture ? FrameRate{30, 1}
                               : plan.frame_rate ? *plan.frame_rate
                                                 : probe_rate(plan.tools, plan.path, stop_.get_token());
        std::optional<core::ToolProcess> video, audio;
        std::optional<AudioFeeder> feeder;
        std::optional<platform::Error> error;
        Started started;
        if (!released()) {
            if (plan.picture) {
                auto v = start_reader(plan.tools.ffmpeg, video_reader_args(plan.path, plan.start_secs, plan.end_secs,
                                                                         plan.width, plan.height));
                if (v) video = std::move(v.value());
                else error = platform::Error{"ffmpeg video spawn: " + v.error().message, {}};
            }
            if (!error) {
                auto a = start_reader(plan.tools.ffmpeg, audio_reader_args(plan.path, plan.start_secs, plan.end_secs));
                if (a) audio = std::move(a.value());
                else error = platform::Error{"ffmpeg audio spawn: " + a.error().message, {}};
            }
            if (!error) error = prepare(plan, video, *audio, feeder, started);
            started.rate = rate;
        }
        std::unique_lock lock(m_);
        if (error) error_ = std::move(error);
        else if (audio) started_ = std::move(started);
        done_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        const bool at_end = at_end_;
        started_.reset();  // the buffers go back to the pool with the run's handles
        lock.unlock();
        if (video) {
            if (at_end && !error) video->wait_or_terminate(std::chrono::seconds(2));
            else stop_process(*video);
        }
        feeder.reset();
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
        stop_.request_stop();  // a probe still running is stopped: nobody waits for its answer
        cv_.notify_all();
    }

private:
    // The picture pipe made non-blocking, the feeder on the sound pipe and the buffers; the
    // failure, if any.
    static std::optional<platform::Error> prepare(const Plan& plan, std::optional<core::ToolProcess>& video,
                                                  core::ToolProcess& audio, std::optional<AudioFeeder>& feeder,
                                                  Started& started) {
        try {
            if (video) {
                const int fd = video->out_fd();
                if (fd < 0) return platform::Error{"no video stdout", {}};
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups per frame; a refusal changes nothing
                const std::size_t bytes = static_cast<std::size_t>(plan.width) * plan.height * 4;
                for (Pixels& b : started.buffers)
                    b = plan.pool && plan.pool->block_bytes() == bytes ? plan.pool->get() : Pixels(bytes);
                started.video_fd = fd;
            }
            const int audio_fd = audio.take_out();
            if (audio_fd < 0) return platform::Error{"no audio stdout", {}};
            feeder.emplace(audio_fd);
            started.sound = feeder->shared_chunks();
        } catch (const std::bad_alloc&) {
            return platform::Error{"video frame alloc: out of memory", {}};
        } catch (const std::system_error& e) {
            return platform::Error{"ffmpeg audio feeder start", {e.what()}};
        }
        return std::nullopt;
    }

    bool released() {
        std::lock_guard lock(m_);
        return released_;
    }
    std::stop_source stop_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool released_ = false;
    bool at_end_ = false;
    std::optional<platform::Error> error_;
    std::optional<Started> started_;
};

}  // namespace

SteadyClock::duration period_of(FrameRate r) {
    return std::chrono::nanoseconds(1'000'000'000LL * r.second / r.first);
}

void note_sent(HeldPicture& held, SteadyClock::time_point now, FrameRate rate) {
    const auto p = period_of(rate);
    // Never later than now: a send that returned early (the runtime's clock restarted) must not
    // push the slot, and with it every repeat and the first picture's wait, into the future.
    held.slot = std::min(now, now < held.slot + 2 * p ? held.slot + p : now);
}

SteadyClock::time_point repeat_deadline(const HeldPicture& held, FrameRate rate) {
    const auto p = period_of(rate);
    return held.slot + p + p / 2;
}

namespace {

// Sends the picture again when its repeat is due.
void repeat_if_due(RunContext& ctx, const NDIlib_video_frame_v2_t& frame, FrameRate rate) {
    if (ctx.commands.now() < repeat_deadline(ctx.held, rate)) return;
    ctx.sender.send_video(frame);
    note_sent(ctx.held, ctx.commands.now(), rate);
}

void repeat_held_if_due(RunContext& ctx) {
    repeat_if_due(ctx, video_frame(ctx.width, ctx.height, ctx.held.rate, ctx.held.pixels.data()), ctx.held.rate);
}

// Starts the readers' thread. Released whichever way the run leaves (the end of the stream says
// so first).
struct ReadersInUse {
    std::shared_ptr<FallbackReaders> readers = std::make_shared<FallbackReaders>();
    bool at_end = false;
    ~ReadersInUse() { readers->release(at_end); }
};

std::optional<ClipOutcome> start_readers(ReadersInUse& use, FallbackReaders::Plan plan) {
    try {
        core::start_detached("ndi readers", [readers = use.readers, plan = std::move(plan), live = count_clip_thread()] {
            core::name_thread("ndi readers");
            readers->run(plan);
        });
    } catch (const std::system_error& e) {
        return ClipOutcome{ClipOutcome::Failed{platform::Error{"ffmpeg reader start", {e.what()}}}};
    }
    return std::nullopt;
}

// Until the readers run: the picture on the output at every slot (`repeat`), and the commands,
// looked at between short waits for the readers. The readers, or how the run ends.
std::variant<FallbackReaders::Started, ClipOutcome> await_readers(RunContext& ctx, FallbackReaders& readers,
                                                                  std::optional<double>& live_end, bool picture) {
    for (;;) {
        if (auto started = readers.taken(kStartSlice)) {
            if (!started->ok()) return ClipOutcome{ClipOutcome::Failed{started->error()}};
            return std::move(started->value());
        }
        auto t = ctx.commands.try_take();
        if (t.kind == NdiCommandSource::Taken::Command) {
            if (auto* e = std::get_if<NdiCommand::SetEnd>(&t.command->message)) {
                live_end = e->end_secs;
                continue;
            }
            if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
                return ClipOutcome{ClipOutcome::NewPlay{std::move(*p)}, false};
            if (std::holds_alternative<NdiCommand::Pause>(t.command->message))
                return ClipOutcome{ClipOutcome::Paused{picture ? ctx.held.pixels : Pixels{}}, false};
        }
        if (t.kind != NdiCommandSource::Taken::Empty) {
            send_ndi_silence(ctx.sender);
            return ClipOutcome{ClipOutcome::Stopped{}, false};
        }
        if (picture) repeat_held_if_due(ctx);
        else repeat_if_due(ctx, ctx.black, {30, 1});
    }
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
    ReadersInUse use;
    if (auto failed = start_readers(use, {ctx.tools, path, start_secs, end_secs, frame_rate, ctx.width, ctx.height,
                                          true, ctx.pictures}))
        return std::move(*failed);
    auto awaited = await_readers(ctx, *use.readers, live_end, true);
    if (auto* out = std::get_if<ClipOutcome>(&awaited)) return std::move(*out);
    FallbackReaders::Started& started = std::get<FallbackReaders::Started>(awaited);
    const FrameRate rate = started.rate;
    const int fd = started.video_fd;
    core::BoundedChannel<AudioChunk>& sound = *started.sound;

    // Two buffers used in turn: one is read into while the other keeps the last frame sent.
    Pixels* bufs = started.buffers;
    const std::size_t frame_bytes = bufs[0].size();
    int reading = 0;
    bool sent_any = false;
    std::size_t filled = 0;
    std::uint64_t frame_no = 1;
    PlanarAudio planar;

    for (;;) {
        auto t = ctx.commands.try_take();
        if (t.kind == NdiCommandSource::Taken::Command) {
            if (auto* e = std::get_if<NdiCommand::SetEnd>(&t.command->message)) {
                live_end = e->end_secs;  // the frame being read goes on where it was
                continue;
            }
        }
        if (t.kind != NdiCommandSource::Taken::Empty) {
            use.readers->release(false);
            if (t.kind == NdiCommandSource::Taken::Command) {
                if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
                    return {ClipOutcome::NewPlay{std::move(*p)}, sent_any};
                // The picture on the output: the last one sent, or what was held before the clip.
                if (std::holds_alternative<NdiCommand::Pause>(t.command->message))
                    return {ClipOutcome::Paused{ctx.held.pixels}, sent_any};
            }
            send_ndi_silence(ctx.sender);
            return {ClipOutcome::Stopped{}, sent_any};
        }

        // A reader that has not written the next picture in time (opening, or stalled) leaves
        // the picture on the output going out again.
        repeat_held_if_due(ctx);
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, kReadSliceMs);
        if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
        ssize_t n = pr < 0 ? -1 : ::read(fd, bufs[reading].data() + filled, frame_bytes - filled);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;  // end of the video stream; a partial frame is never sent
        filled += static_cast<std::size_t>(n);
        if (filled < frame_bytes) continue;

        ctx.sender.send_video(video_frame(ctx.width, ctx.height, rate, bufs[reading].data()));
        note_sent(ctx.held, ctx.commands.now(), rate);
        // The picture just sent is the one repeated until the next; its buffer is not read into
        // before the next has gone out, and the run's end leaves it held for what follows.
        ctx.held.pixels = bufs[reading];
        ctx.held.rate = rate;
        sent_any = true;
        reading ^= 1;
        filled = 0;

        const float volume = live_volume(ctx.volumes, clip_id);
        float level = 0.0f;
        while (auto chunk = sound.try_receive()) {
            level = std::max(level, apply_volume_and_level(*chunk, volume));
            to_planar(*chunk, planar);
            ctx.sender.send_audio(planar.frame());
        }
        if (level > 0.0f) emit_level(ctx.host, core::event::ndi_audio_level, level);

        if (live_end && frame_no >= frame_limit(*live_end, start_secs, rate)) {
            use.readers->release(false);
            emit_level(ctx.host, core::event::ndi_audio_level, 0.0f);
            return {ClipOutcome::Ended{}, true};
        }
        ++frame_no;
    }

    // End of the stream: the video reader ends by itself, on the readers' thread.
    use.at_end = true;
    return after_end_of_stream(ctx, sent_any);
}

std::variant<AudioReader, ClipOutcome> start_ndi_audio_reader(RunContext& ctx, const std::optional<double>& end_secs,
                                                              const std::string& path, double start_secs) {
    AudioReader out;
    out.live_end = end_secs;
    auto use = std::make_shared<ReadersInUse>();
    if (auto failed = start_readers(*use, {ctx.tools, path, start_secs, end_secs, std::nullopt, ctx.width, ctx.height,
                                           false, nullptr}))
        return std::move(*failed);
    auto awaited = await_readers(ctx, *use->readers, out.live_end, false);
    if (auto* ended = std::get_if<ClipOutcome>(&awaited)) return std::move(*ended);
    out.sound = std::get<FallbackReaders::Started>(awaited).sound;
    out.keep = std::move(use);
    return out;
}

namespace {

// How long a wait lasts before the pass and the clock are looked at again.
constexpr auto kWaitSlice = std::chrono::milliseconds(2);
// Frame times within a microsecond count as the same time.
constexpr double kSlack = 1e-6;

class InProcessRun {
public:
    InProcessRun(RunContext& ctx, ClipPass& pass, const std::optional<double>& end_secs, const std::string& clip_id,
                 double start_secs)
        : ctx_(ctx), pass_(pass), live_end_(end_secs), clip_id_(clip_id), start_secs_(start_secs) {}

    // The outcome, or none when the file did not open in process (failure() tells why).
    std::optional<ClipOutcome> run() {
        bool waited = false;  // the commands are looked at first, then after every wait
        for (;;) {
            // The rate of the picture on the output: the clip's once it has sent one.
            const FrameRate shown = sent_ ? rate_ : ctx_.held.rate;
            auto t = waited ? ctx_.commands.take_until(
                                  std::min(repeat_deadline(ctx_.held, shown), ctx_.commands.now() + kWaitSlice))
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
                }
            }
            if (open_) {
                if (!next_) next_ = take_picture();
                if (sent_ > 0 && !sound_out_ && sound_ready()) {
                    // The clip's pictures went out before its sound was decoded: the sound of
                    // every picture sent so far follows now, none of it lost.
                    release_sound(last_t_, last_until_);
                }
                // The first picture waits for its sound only while the runtime's clock would
                // hold it anyway (until the next slot), so that a fire's picture is never later
                // than it can be; its sound then follows as soon as it is decoded (above).
                if (next_ && (sent_ > 0 || sound_ready() ||
                              ctx_.commands.now() >= ctx_.held.slot + period_of(ctx_.held.rate))) {
                    if (auto out = send_next()) return out;
                    waited = false;
                    continue;
                }
                if (!next_ && pictures_done_) return at_end_of_stream();
            }
            if (ctx_.commands.now() >= repeat_deadline(ctx_.held, shown)) {
                // Nothing new in time: the picture on the output goes out again.
                ctx_.sender.send_video(video_frame(ctx_.width, ctx_.height, shown, ctx_.held.pixels.data()));
                note_sent(ctx_.held, ctx_.commands.now(), shown);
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
        note_sent(ctx_.held, ctx_.commands.now(), rate_);
        ++sent_;
        next_ = take_picture();
        const double period = static_cast<double>(rate_.second) / rate_.first;
        const double until = next_ ? std::max(next_->t, pic.t) : pic.t + period;
        last_t_ = pic.t;
        last_until_ = until;
        if (sound_out_ || sound_ready()) release_sound(pic.t, until);
        ctx_.held.pixels = std::move(pic.pixels);
        ctx_.held.rate = rate_;
        if (sent_ == 1 && ctx_.on_playing) ctx_.on_playing();
        if (live_end_ && sent_ >= frame_limit(*live_end_, start_secs_, rate_)) {
            emit_level(ctx_.host, core::event::ndi_audio_level, 0.0f);
            return ClipOutcome{ClipOutcome::Ended{}, true};
        }
        return std::nullopt;
    }

    // Chunks that begin before `until` go out now. Once the sound has started, a chunk that
    // ended before this picture's time belongs to a picture already gone (the sound side fell
    // behind): it is dropped, so the sound comes back in step with the picture. The clip's first
    // chunks are never dropped: the first picture does not wait for them, and they go out as
    // soon as they are decoded.
    void release_sound(double pic_t, double until) {
        const bool started = sound_out_;  // this call may start the sound: none of it is dropped
        const float volume = live_volume(ctx_.volumes, clip_id_);
        float level = 0.0f;
        std::size_t late = 0;
        for (;;) {
            if (!pending_) pending_ = pass_.chunks->try_receive();
            if (!pending_) break;
            if (started && pending_->t + kChunkSeconds <= pic_t + kSlack) {
                pending_.reset();
                ++late;
                continue;
            }
            if (pending_->t >= until - kSlack) break;
            level = std::max(level, apply_volume_and_level(pending_->samples, volume));
            to_planar(pending_->samples, planar_);
            ctx_.sender.send_audio(planar_.frame());
            sound_out_ = true;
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
    bool sound_out_ = false;  // a chunk has gone out
    double last_t_ = 0.0, last_until_ = 0.0;  // the last picture sent: its time, and the next's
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
    const bool refused = pass->opening->refused();
    pass.reset();
    // A path that is no regular file is refused at once, as the link does: ffmpeg would wait on
    // a named pipe for ever while the output held its picture.
    if (refused) return {ClipOutcome::Failed{why}};
    platform::log::warn("[NDI] in-process open failed for '" + path + "': " + why.full() + "; reading it with ffmpeg");
    return ndi_play_clip_ffmpeg(ctx, end_secs, path, clip_id, start_secs, frame_rate);
}

}  // namespace ruze::output
