// The run of a clip with a picture: one ffmpeg writes BGRA frames at the output size, another
// 48 kHz stereo float sound at real-time speed; each frame goes to the runtime with the sound
// that arrived meanwhile, paced by the runtime's video clock.
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ingest/process.h"
#include "ingest/text.h"
#include "ingest/tools.h"
#include "output/audio_feeder.h"
#include "output/ndi_run.h"

namespace ruze::output {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr int kReadSliceMs = 4;  // how long a frame read waits before the commands are looked at again

FrameRate probe_rate(const ReaderTools& tools, const std::string& path) {
    ingest::ToolCommand cmd;
    cmd.program = tools.ffprobe;
    cmd.args = probe_args(path);
    cmd.out = ingest::Stream::Capture;
    cmd.out_cap = 4096;
    ingest::ToolRun run = ingest::run_tool_for(cmd, kProbeLimit);
    if (run.outcome == ingest::ToolRun::Outcome::Exited)
        if (auto rate = parse_frame_rate(ingest::utf8_lossy(run.out))) return *rate;
    return {30, 1};
}

Result<ingest::ToolProcess> start_reader(const std::string& program, std::vector<std::string> args) {
    ingest::ToolCommand cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.out = ingest::Stream::Capture;
    cmd.on_start = [](pid_t pid) { ingest::hide_child_console(pid); };
    return ingest::ToolProcess::start(cmd);
}

void stop_process(ingest::ToolProcess& p) {
    p.terminate();
    p.wait();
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

ClipOutcome ndi_play_clip(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                          const std::string& clip_id, double start_secs, std::optional<FrameRate> frame_rate) {
    if (auto early = drain_before_start(ctx)) return std::move(*early);

    const FrameRate rate = frame_rate ? *frame_rate : probe_rate(ctx.tools, path);

    auto video = start_reader(ctx.tools.ffmpeg, video_reader_args(path, start_secs, end_secs, ctx.width, ctx.height));
    if (!video) return {ClipOutcome::Failed{Error{"ffmpeg video spawn: " + video.error().message, {}}}};
    auto audio = start_reader(ctx.tools.ffmpeg, audio_reader_args(path, start_secs, end_secs));
    if (!audio) {
        stop_process(video.value());
        return {ClipOutcome::Failed{Error{"ffmpeg audio spawn: " + audio.error().message, {}}}};
    }
    ingest::ToolProcess& vp = video.value();
    ingest::ToolProcess& ap = audio.value();
    const int fd = vp.out_fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups per frame; a refusal changes nothing
    AudioFeeder feeder(ap.take_out());

    // Two buffers used in turn: one is read into while the other keeps the last frame sent.
    const std::size_t frame_bytes = static_cast<std::size_t>(ctx.width) * ctx.height * 4;
    std::vector<std::uint8_t> bufs[2];
    try {
        bufs[0].assign(frame_bytes, 0);
        bufs[1].assign(frame_bytes, 0);
    } catch (const std::bad_alloc&) {
        return {ClipOutcome::Failed{Error{"video frame alloc: out of memory", {}}}};
    }
    int reading = 0;
    bool sent_any = false;
    std::size_t filled = 0;
    std::uint64_t frame_no = 1;
    std::optional<double> live_end = end_secs;
    PlanarAudio planar;

    auto stop_both = [&] {
        stop_process(vp);
        stop_process(ap);
    };
    auto last_sent = [&] { return sent_any ? std::move(bufs[reading ^ 1]) : std::vector<std::uint8_t>(frame_bytes, 0); };

    for (;;) {
        auto t = ctx.commands.try_take();
        if (t.kind == NdiCommandSource::Taken::Command) {
            if (auto* e = std::get_if<NdiCommand::SetEnd>(&t.command->message)) {
                live_end = e->end_secs;  // the frame being read goes on where it was
                continue;
            }
        }
        if (t.kind != NdiCommandSource::Taken::Empty) {
            stop_both();
            if (t.kind == NdiCommandSource::Taken::Command) {
                if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
                    return {ClipOutcome::NewPlay{std::move(*p)}, sent_any};
                if (std::holds_alternative<NdiCommand::Pause>(t.command->message))
                    return {ClipOutcome::Paused{last_sent()}, sent_any};
            }
            send_ndi_silence(ctx.sender);
            return {ClipOutcome::Stopped{}, sent_any};
        }

        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, kReadSliceMs);
        if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
        ssize_t n = pr < 0 ? -1 : ::read(fd, bufs[reading].data() + filled, frame_bytes - filled);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;  // end of the video stream; a partial frame is never sent
        filled += static_cast<std::size_t>(n);
        if (filled < frame_bytes) continue;

        ctx.sender.send_video(video_frame(ctx.width, ctx.height, rate, bufs[reading].data()));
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
            stop_both();
            emit_level(ctx.host, core::event::ndi_audio_level, 0.0f);
            return {ClipOutcome::Ended{}, true};
        }
        ++frame_no;
    }

    // End of the stream: the video reader ends by itself (bounded, so a reader that hangs
    // after closing its output can't hold the output).
    vp.wait_or_terminate(std::chrono::seconds(2));
    stop_process(ap);
    emit_level(ctx.host, core::event::ndi_audio_level, 0.0f);
    auto t = ctx.commands.try_take();
    if (t.kind == NdiCommandSource::Taken::Command) {
        if (auto* p = std::get_if<NdiCommand::Play>(&t.command->message))
            return {ClipOutcome::NewPlay{std::move(*p)}, sent_any};
        if (std::holds_alternative<NdiCommand::Pause>(t.command->message) ||
            std::holds_alternative<NdiCommand::Stop>(t.command->message)) {
            send_ndi_silence(ctx.sender);
            return {ClipOutcome::Stopped{}, sent_any};
        }
    }
    return {ClipOutcome::Ended{}, sent_any};
}

}  // namespace ruze::output
