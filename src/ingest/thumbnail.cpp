#include "ingest/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <turbojpeg.h>

#include "ingest/process.h"
#include "ingest/text.h"
#include "ingest/tools.h"

namespace ruze::ingest {
namespace fs = std::filesystem;

std::string thumbnail_path(const std::string& folder, const std::string& id) { return folder + "/" + id + ".jpg"; }

double thumbnail_seek_time(std::optional<double> duration) {
    if (!duration) return 1.0;
    double d = *duration;
    return std::min(std::max(d - 0.1, 0.0), std::max(0.1 * d, 0.0));
}

std::string format_seek(double secs) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", secs);
    return buf;
}

std::vector<std::string> frame_grab_args(double secs, const std::string& source, const std::string& out_path) {
    return {"-ss", format_seek(secs), "-i", source, "-map", "0:v:0", "-vframes", "1",
            "-vf", "scale=320:-2,format=yuvj420p", "-q:v", "4", "-y", out_path};
}

std::string last_meaningful_line(const std::string& bytes) {
    std::string text = utf8_lossy(bytes);
    std::vector<std::string> lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!is_blank(*it)) return *it;
    return "(no output)";
}

bool is_blank_frame(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) return false;
    tjhandle tj = tjInitDecompress();
    if (!tj) return false;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    bool blank = false;
    if (tjDecompressHeader3(tj, data.data(), data.size(), &w, &h, &subsamp, &colorspace) == 0 && w > 0 && h > 0) {
        std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
        if (tjDecompress2(tj, data.data(), data.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) {
            float sum = 0.0f, sum_sq = 0.0f;
            for (std::size_t i = 0; i < rgb.size(); i += 3) {
                float y = (0.299f * rgb[i] + 0.587f * rgb[i + 1]) + 0.114f * rgb[i + 2];
                sum += y;
                sum_sq += y * y;
            }
            float count = static_cast<float>(w) * static_cast<float>(h);
            float mean = sum / count;
            float mean_sq = sum_sq / count;
            // Rounding in single precision can push a flat frame's variance below zero.
            float var = std::max(mean_sq - mean * mean, 0.0f);
            blank = std::sqrt(var) < 15.0f;
        }
    }
    tjDestroy(tj);
    return blank;
}

Result<std::string> generate_thumbnail(const std::string& source, const std::string& folder, const std::string& id,
                                       std::optional<double> duration, bool cover_art, std::stop_token stop) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error{"create thumbnail dir: " + ec.message(), {}};
    std::string out_path = thumbnail_path(folder, id);

    ToolCommand cmd;
    cmd.program = tool_path_beside_exe("ffmpeg");
    cmd.err = Stream::Capture;

    if (cover_art) {
        cmd.args = {"-i", source, "-map", "0:v:0", "-vframes", "1", "-vf", "scale=320:-2,format=yuvj420p",
                    "-q:v", "4", "-y", out_path};
        ToolRun run = run_tool(cmd, stop);
        if (run.outcome == ToolRun::Outcome::Aborted) return Error{"aborted", {}};
        if (!run.exited()) return Error{"ffmpeg spawn for thumbnail: " + run.error, {}};
        if (run.exit_code != 0) return Error{"no embedded cover art in " + source, {}};
        return out_path;
    }

    double t = thumbnail_seek_time(duration);
    cmd.args = frame_grab_args(t, source, out_path);
    ToolRun run = run_tool(cmd, stop);
    if (run.outcome == ToolRun::Outcome::Aborted) return Error{"aborted", {}};
    if (!run.exited()) return Error{"ffmpeg spawn for thumbnail: " + run.error, {}};
    if (run.exit_code != 0)
        return Error{"ffmpeg thumbnail failed for " + source + ": " + last_meaningful_line(run.err), {}};

    if (!duration) return out_path;
    double end = std::max(*duration - 0.1, 0.0);
    if (!(t + 10.0 < end)) return out_path;
    if (!is_blank_frame(out_path)) return out_path;

    // Second try ten seconds later. The temporary name has no image extension, so the format
    // and codec are named: ffmpeg cannot guess them from ".tmp".
    std::string tmp = out_path + ".tmp";
    cmd.args = frame_grab_args(t + 10.0, source, tmp);
    cmd.args.insert(cmd.args.end() - 1, {"-f", "image2", "-c:v", "mjpeg"});
    ToolRun retry = run_tool(cmd, stop);
    if (retry.outcome == ToolRun::Outcome::StartFailed) return out_path;
    if (!retry.succeeded()) {
        fs::remove(tmp, ec);
        if (retry.outcome == ToolRun::Outcome::Aborted) return Error{"aborted", {}};
        return out_path;
    }
    fs::rename(tmp, out_path, ec);
    return out_path;
}

}  // namespace ruze::ingest
