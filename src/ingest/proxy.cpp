#include "ingest/proxy.h"

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/job_lock.h"
#include "ingest/process.h"
#include "ingest/text.h"
#include "ingest/tools.h"
#include "platform/log.h"

namespace ruze::ingest {
namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_hardware(const std::string& name) {
    for (const char* sfx : {"_nvenc", "_vaapi", "_amf", "_qsv", "_videotoolbox"})
        if (ends_with(name, sfx)) return true;
    return false;
}

std::vector<std::string> rate_options(const std::string& candidate) {
    if (candidate == "libx264" || candidate == "libx265") return {"-crf", "23", "-preset", "fast"};
    if (ends_with(candidate, "_videotoolbox")) return {"-b:v", "8M"};
    return {};
}

}  // namespace

bool proxy_needed(const MediaProbe& probe, bool directly_decodable, std::uint32_t out_w, std::uint32_t out_h) {
    if (!directly_decodable) return true;
    if (probe.fps_num && probe.fps_den &&
        static_cast<std::int64_t>(*probe.fps_num) != 30 * static_cast<std::int64_t>(*probe.fps_den))
        return true;
    if (probe.width && *probe.width > out_w) return true;
    if (probe.height && *probe.height > out_h) return true;
    return false;
}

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
    if (is_hardware(encoder)) return {encoder, "libx264"};
    return {encoder};
}

std::string proxy_filter(std::uint32_t w, std::uint32_t h) {
    std::string W = std::to_string(w), H = std::to_string(h);
    return "fps=30,scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease,pad=" + W + ":" + H +
           ":(ow-iw)/2:(oh-ih)/2:black";
}

Status run_ffmpeg(const std::string& media_id, const std::vector<std::string>& args, std::stop_token stop) {
    ToolCommand cmd;
    cmd.program = tool_path_beside_exe("ffmpeg");
    cmd.args = args;
    cmd.err = Stream::Capture;
    bool locked = false;
    cmd.on_start = [&](pid_t pid) {
        write_job_lock(media_id, JobLockKind::Proxy, pid);
        locked = true;
    };
    ToolRun run = run_tool(cmd, stop);
    if (locked) remove_job_lock(media_id, JobLockKind::Proxy);
    switch (run.outcome) {
        case ToolRun::Outcome::StartFailed: return Error{"ffmpeg not found (install ffmpeg): " + run.error, {}};
        case ToolRun::Outcome::WaitFailed: return Error{run.error, {}};
        case ToolRun::Outcome::Aborted: return Error{"aborted", {}};
        case ToolRun::Outcome::Exited: break;
    }
    if (run.exit_code != 0) return Error{tail_lines(run.err, 8), {}};
    return {};
}

Result<std::string> generate_proxy(const ProxyRequest& req, std::stop_token stop) {
    std::error_code ec;
    fs::create_directories(req.folder, ec);
    if (ec) return Error{ec.message(), {}};

    ToolCommand probe;
    probe.program = tool_path_beside_exe("ffprobe");
    probe.args = {"-v", "quiet", "-print_format", "json", "-show_streams", req.source};
    probe.out = Stream::Capture;
    ToolRun pr = run_tool(probe, stop);
    if (pr.outcome == ToolRun::Outcome::Aborted) return Error{"aborted", {}};
    bool has_video = pr.exited() && streams_have_video(utf8_lossy(pr.out) == pr.out ? pr.out : std::string());

    std::string path = proxy_path_for(req.folder, req.media_id, req.source, has_video);
    if (!req.replace && fs::exists(path, ec) && probe_media(path, stop).ok()) return path;
    if (stop.stop_requested()) return Error{"aborted", {}};

    // A replacement is written beside the old proxy and moved over it once complete; the name
    // has no media extension, so the container is named.
    std::string target = req.replace ? path + ".part" : path;
    auto finish = [&]() -> Result<std::string> {
        if (target != path) {
            fs::rename(target, path, ec);
            if (ec) {
                fs::remove(target, ec);
                return Error{"ffmpeg failed for " + req.source + ":\nreplacing " + path + ": " + ec.message(), {}};
            }
        }
        return path;
    };
    auto discard = [&] {
        if (target != path) fs::remove(target, ec);
    };

    if (!has_video) {
        std::vector<std::string> args = {"-i", req.source, "-vn", "-map", "0:a:0", "-c:a", "aac", "-ac", "2",
                                         "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4", "-y", target};
        Status st = run_ffmpeg(req.media_id, args, stop);
        if (!st) {
            discard();
            return Error{"ffmpeg failed for " + req.source + ":\n" + st.error().message, {}};
        }
        return finish();
    }

    std::string last_error;
    auto candidates = encoder_candidates(req.encoder);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& c = candidates[i];
        std::vector<std::string> args = {"-i", req.source, "-map", "0:v:0", "-map", "0:a:0?", "-vf",
                                         proxy_filter(req.width, req.height), "-pix_fmt", "yuv420p", "-c:v", c};
        for (auto& o : rate_options(c)) args.push_back(o);
        for (const char* a : {"-c:a", "aac", "-ac", "2", "-movflags", "+faststart"}) args.push_back(a);
        if (target != path) {
            args.push_back("-f");
            args.push_back("mp4");
        }
        args.push_back("-y");
        args.push_back(target);
        Status st = run_ffmpeg(req.media_id, args, stop);
        if (st) {
            if (i > 0)
                log::warn("[proxy] hardware encoder '" + req.encoder + "' failed for " + req.source +
                          "; fell back to software '" + c + "'");
            return finish();
        }
        last_error = st.error().message;
        if (stop.stop_requested()) break;
    }
    discard();
    return Error{"ffmpeg failed for " + req.source + ":\n" + last_error, {}};
}

}  // namespace ruze::ingest
