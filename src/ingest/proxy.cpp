/*
 * Turns a source clip into a proxy that is known to play before it takes its final name.
 * generate_proxy drives the work: ffprobe's stream list decides between an .mp4 and an .m4a,
 * leftovers of interrupted runs are swept, and a matching proxy already on disk is answered unless
 * replacement was asked for. Otherwise run_ffmpeg encodes into a temporary file, which is probed
 * and then renamed over the proxy path. A stop can arrive during any tool run, so it is checked
 * again between steps and comes out as "aborted" rather than as a tool failure.
 */
#include "ingest/proxy.h"

#include <atomic>
#include <filesystem>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ingest/job_lock.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "ingest/tool_limits.h"
#include "platform/log.h"

namespace ruze::ingest {
namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The test is on the ending, so it covers each codec of a family: h264_nvenc and hevc_nvenc both
// match "_nvenc", while libx264 matches none.
bool is_hardware(const std::string& name) {
    for (const char* sfx : {"_nvenc", "_vaapi", "_amf", "_qsv", "_videotoolbox"})
        if (ends_with(name, sfx)) return true;
    return false;
}

// An empty answer leaves quality and bitrate to the encoder's own defaults. The -crf and -preset
// values go to the two software encoders alone, because hardware encoders do not share those
// options; the videotoolbox ones get a plain bitrate instead.
std::vector<std::string> rate_options(const std::string& candidate) {
    if (candidate == "libx264" || candidate == "libx265") return {"-crf", "23", "-preset", "fast"};
    if (ends_with(candidate, "_videotoolbox")) return {"-b:v", "8M"};
    return {};
}

}  // namespace

bool proxy_needed(const MediaProbe& probe, bool directly_decodable, std::uint32_t out_w, std::uint32_t out_h) {
    if (!directly_decodable) return true;
    // The rate is compared as num == 30 * den, which avoids division and rounding: 60/2 passes as
    // exactly 30, while 30000/1001 gives 30000 against 30030 and needs a proxy. The product is
    // taken in 64 bits because 30 times a large 32-bit denominator would overflow. A missing rate,
    // width or height does not ask for a proxy by itself.
    if (probe.fps_num && probe.fps_den &&
        static_cast<std::int64_t>(*probe.fps_num) != 30 * static_cast<std::int64_t>(*probe.fps_den))
        return true;
    if (probe.width && *probe.width > out_w) return true;
    if (probe.height && *probe.height > out_h) return true;
    return false;
}

// Only the last extension goes: "/a/clip.tar.gz" gives "clip.tar". A leading dot is part of the
// name, so ".hidden" stays whole, and trailing slashes are dropped first, so "/a/b/" gives "b".
std::string file_stem(const std::string& path) {
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") return "proxy";
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return std::string(name);
}

std::string proxy_path_for(const std::string& folder, const std::string& media_id, const std::string& source,
                           bool has_video) {
    std::string p = folder + "/" + file_stem(source);
    if (!media_id.empty()) p += "_" + media_id;
    p += has_video ? "_proxy.mp4" : "_proxy.m4a";
    return p;
}

// Parsing reports bad JSON as a discarded value instead of throwing, and odd shapes are skipped or
// answered with false. One video stream without the cover flag is enough, so a song with embedded
// art counts as sound while a film with a poster still counts as video.
bool streams_have_video(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto streams = doc.find("streams");
    if (streams == doc.end() || !streams->is_array()) return false;
    for (const auto& s : *streams) {
        if (!s.is_object()) continue;
        auto type = s.find("codec_type");
        if (type == s.end() || !type->is_string() || type->get<std::string>() != "video") continue;
        bool cover = false;
        auto disp = s.find("disposition");
        if (disp != s.end() && disp->is_object()) {
            auto pic = disp->find("attached_pic");
            if (pic != disp->end()) {
                // The JSON parser keeps non-negative integers as unsigned and negative ones as
                // signed, and is_number_integer() is true for both, hence the second test. A flag
                // beyond the signed 64-bit range, or one that is no integer, does not mark cover
                // art.
                if (pic->is_number_integer() && !pic->is_number_unsigned()) cover = pic->get<std::int64_t>() != 0;
                else if (pic->is_number_unsigned())
                    cover = pic->get<std::uint64_t>() != 0 && pic->get<std::uint64_t>() <= 9223372036854775807ull;
            }
        }
        if (!cover) return true;
    }
    return false;
}

std::vector<std::string> encoder_candidates(const std::string& encoder) {
    // A second entry exists only for hardware names, so a failing software encoder has nothing to
    // fall back to.
    if (is_hardware(encoder)) return {encoder, "libx264"};
    return {encoder};
}

std::string proxy_filter(std::uint32_t w, std::uint32_t h) {
    std::string W = std::to_string(w), H = std::to_string(h);
    // Scaling shrinks or grows the picture until it fits without distortion, and the padding
    // centres it. For a 1920x1080 output, a 1440x1080 source keeps its size and gets (1920-1440)/2
    // = 240 black columns on each side.
    return "fps=30,scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease,pad=" + W + ":" + H +
           ":(ow-iw)/2:(oh-ih)/2:black";
}

platform::Status run_ffmpeg(const std::string& media_id, const std::vector<std::string>& args, std::stop_token stop) {
    core::ToolCommand cmd;
    cmd.program = core::tool_path_beside_exe("ffmpeg");
    cmd.args = args;
    cmd.err = core::Stream::Capture;
    // ffmpeg writes its progress to standard error every half second while it encodes, and uses
    // the CPU while it moves the index to the front; an input that stops giving data stops it.
    cmd.limits = long_run(tool_limits().encode);
    // Set by the start callback, so the lock is removed only if this run wrote it. The callback
    // captures locals by reference, which holds because run_tool is called from this same frame.
    bool locked = false;
    cmd.on_start = [&](pid_t pid) {
        write_job_lock(media_id, JobLockKind::Proxy, pid);
        locked = true;
        core::lower_tool_priority(pid);
    };
    core::ToolRun run = core::run_tool(cmd, stop);
    if (locked) remove_job_lock(media_id, JobLockKind::Proxy);
    switch (run.outcome) {
        case core::ToolRun::Outcome::StartFailed: return platform::Error{"ffmpeg not found (install ffmpeg): "
                                                                         + run.error, {}};
        case core::ToolRun::Outcome::WaitFailed: return platform::Error{run.error, {}};
        case core::ToolRun::Outcome::Aborted: return platform::Error{"aborted", {}};
        case core::ToolRun::Outcome::TimedOut: return platform::Error{"ffmpeg " + core::time_limit_text(run), {}};
        case core::ToolRun::Outcome::Exited: break;
    }
    // The exit code is looked at only once the outcome is Exited; the other outcomes have returned
    // by now.
    if (run.exit_code != 0) return platform::Error{core::tail_lines(run.err, 8), {}};
    return {};
}

namespace {

// Temporary names are unique to this process and run: "{proxy}.{pid}-{n}.part".
std::string temporary_proxy_path(const std::string& path) {
    // The process id separates processes and the counter separates runs and threads within one,
    // giving for example "clip_7_proxy.mp4.4120-1.part".
    static std::atomic<std::uint64_t> next{1};
    return path + "." + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) + ".part";
}

// What an interrupted run of this clip left: its temporary files (and nothing else).
void remove_interrupted_output(const std::string& folder, const std::vector<std::string>& proxies) {
    std::error_code ec;
    // A folder that cannot be read, or an error while stepping, ends the sweep quietly, since
    // leftovers do not block a new proxy.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const auto& p : proxies) {
            const std::string prefix = fs::path(p).filename().string() + ".";
            // The 5 is the length of ".part", so something must stand between the prefix and the
            // ending. The process id in the name is not compared: a temporary file still being
            // written for the same proxy would match too, which is why callers must hold the
            // clip's gate.
            if (name.size() > prefix.size() + 5 && name.compare(0, prefix.size(), prefix) == 0 &&
                ends_with(name, ".part")) {
                // A separate error code keeps one failed removal from ending the directory scan.
                std::error_code rm;
                fs::remove(it->path(), rm);
            }
        }
    }
}

// Removes the temporary file however the run ends, unless it became the proxy.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

}  // namespace

platform::Result<MadeProxy> generate_proxy(const ProxyRequest& req, std::stop_token stop) {
    std::error_code ec;
    fs::create_directories(req.folder, ec);
    if (ec) return platform::Error{ec.message(), {}};

    // The form follows the source: without a readable answer there is no telling, and a video
    // clip must never get a sound-only proxy.
    core::ToolCommand probe;
    probe.program = core::tool_path_beside_exe("ffprobe");
    probe.args = {"-v", "quiet", "-print_format", "json", "-show_streams", req.source};
    probe.out = core::Stream::Capture;
    probe.limits = quick_run(tool_limits().probe);
    core::ToolRun pr = core::run_tool(probe, stop);
    switch (pr.outcome) {
        case core::ToolRun::Outcome::Aborted: return platform::Error{"aborted", {}};
        case core::ToolRun::Outcome::TimedOut: return platform::Error{"ffprobe failed for " + req.source,
                                                                      {core::time_limit_text(pr)}};
        case core::ToolRun::Outcome::StartFailed: return platform::Error{"ffprobe not found (install ffmpeg): "
                                                                         + pr.error, {}};
        case core::ToolRun::Outcome::WaitFailed: return platform::Error{pr.error, {}};
        case core::ToolRun::Outcome::Exited: break;
    }
    if (pr.exit_code != 0) return platform::Error{"ffprobe failed for " + req.source, {}};
    const bool has_video = streams_have_video(core::utf8_lossy(pr.out) == pr.out ? pr.out : std::string());

    const std::string path = proxy_path_for(req.folder, req.media_id, req.source, has_video);
    // Both forms are swept, whichever one this run is about to make.
    remove_interrupted_output(req.folder, {proxy_path_for(req.folder, req.media_id, req.source, true),
                                           proxy_path_for(req.folder, req.media_id, req.source, false)});
    if (!req.replace && fs::exists(path, ec)) {
        auto existing = probe_media(path, stop);
        // audio_only must be the opposite of has_video, so a sound-only file is not reused for a
        // video source. A proxy that fails the probe or has the wrong form is made anew and
        // replaced by the rename.
        if (existing && existing.value().audio_only != has_video) return MadeProxy{path, existing.value()};
    }
    // A stop during the probe above looks like an unusable proxy; without this check an encode
    // would be started for it.
    if (stop.stop_requested()) return platform::Error{"aborted", {}};

    // The temporary name has no media extension, so the container is named.
    TemporaryFile temp{temporary_proxy_path(path)};
    auto failed = [&](const std::string& why) -> platform::Result<MadeProxy> {
        // The stop comes first because a stopped tool also reports an error, which would otherwise
        // be shown as an ffmpeg failure.
        if (stop.stop_requested()) return platform::Error{"aborted", {}};
        return platform::Error{"ffmpeg failed for " + req.source + ":\n" + why, {}};
    };
    // The order matters: the checks run on the temporary file, so a bad encode leaves an existing
    // proxy untouched. The path is cleared only after the rename succeeded; until then each return
    // lets the destructor delete the file.
    auto finish = [&]() -> platform::Result<MadeProxy> {
        auto made = probe_media(temp.path, stop);
        if (!made) return failed("the new proxy is not playable: " + made.error().message);
        if (made.value().audio_only == has_video) return failed("the new proxy has no picture");
        fs::rename(temp.path, path, ec);
        if (ec) return failed("replacing " + path + ": " + ec.message());
        temp.path.clear();
        return MadeProxy{path, made.value()};
    };

    if (!has_video) {
        // The sound stream is mandatory here, whereas the video form below marks it optional with
        // "?", so that silent clips still get a proxy.
        std::vector<std::string> args = {"-i", req.source, "-vn", "-map", "0:a:0", "-c:a", "aac", "-ac", "2",
                                         "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4", "-y", temp.path};
        platform::Status st = run_ffmpeg(req.media_id, args, stop);
        if (!st) return failed(st.error().message);
        return finish();
    }

    std::string last_error;
    auto candidates = encoder_candidates(req.encoder);
    // Each attempt writes the same temporary file, and -y lets the fallback overwrite what a
    // failed hardware run left. Only a failed ffmpeg run leads to the next encoder; once ffmpeg
    // ends well, the answer of finish() is final, even when it is an error.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& c = candidates[i];
        std::vector<std::string> args = {"-i", req.source, "-map", "0:v:0", "-map", "0:a:0?", "-vf",
                                         proxy_filter(req.width, req.height), "-pix_fmt", "yuv420p", "-c:v", c};
        for (auto& o : rate_options(c)) args.push_back(o);
        for (const char* a : {"-c:a", "aac", "-ac", "2", "-movflags", "+faststart", "-f", "mp4", "-y"})
            args.push_back(a);
        args.push_back(temp.path);
        platform::Status st = run_ffmpeg(req.media_id, args, stop);
        if (st) {
            if (i > 0)
                platform::log::warn("[proxy] hardware encoder '" + req.encoder + "' failed for " + req.source +
                          "; fell back to software '" + c + "'");
            return finish();
        }
        last_error = st.error().message;
        // Without this break a stopped hardware run would start the software encoder. failed()
        // then turns the stop into "aborted".
        if (stop.stop_requested()) break;
    }
    return failed(last_error);
}

}  // namespace ruze::ingest
