/*
 * Makes a small JPEG for a clip with ffmpeg, either from a frame near the start or from embedded
 * cover art. generate_thumbnail picks the moment and grab_picture runs ffmpeg into a temporary
 * file that is renamed into place only when it holds data. For a long enough clip the result is
 * decoded again, and a nearly uniform frame leads to one more grab ten seconds later.
 */
#include "ingest/thumbnail.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <turbojpeg.h>
#include <unistd.h>

#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "ingest/tool_limits.h"

namespace ruze::ingest {
namespace fs = std::filesystem;

std::string thumbnail_path(const std::string& folder, const std::string& id) { return folder + "/" + id + ".jpg"; }

// Takes a tenth of the duration, but stays 0.1 s clear of the end: 60 s gives min(59.9, 6) = 6,
// and 0.05 s gives 0. The inner limits keep a negative duration from producing a negative seek.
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

namespace {

// The picture options of every run; the output's name is taken as it stands.
void add_picture_output(std::vector<std::string>& args, const std::string& out_path) {
    // Width is fixed at 320 and -2 derives an even height that keeps the proportions, so 1920x1080
    // becomes 320x180. The format and codec are named because the temporary file's extension does
    // not tell them.
    for (const char* a : {"-map", "0:v:0", "-vframes", "1", "-vf", "scale=320:-2,format=yuvj420p", "-q:v", "4",
                          "-update", "1", "-f", "image2", "-c:v", "mjpeg", "-y"})
        args.emplace_back(a);
    args.push_back(out_path);
}

std::string temporary_picture_path(const std::string& out_path) {
    static std::atomic<std::uint64_t> next{1};
    return out_path + "." + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) + ".tmp";
}

}  // namespace

std::vector<std::string> frame_grab_args(double secs, const std::string& source, const std::string& out_path) {
    // Standing before -i, -ss seeks in the input, so ffmpeg need not decode everything up to that
    // moment.
    std::vector<std::string> args = {"-ss", format_seek(secs), "-i", source};
    add_picture_output(args, out_path);
    return args;
}

// Without a time the first picture is taken with no seek, as cover art needs. The caller reads the
// tool's outcome from run and whether out_path was replaced from written; a failed grab leaves an
// earlier picture there as it was.
PictureRun grab_picture(std::optional<double> secs, const std::string& source, const std::string& out_path,
                        std::stop_token stop) {
    const std::string tmp = temporary_picture_path(out_path);
    core::ToolCommand cmd;
    cmd.program = core::tool_path_beside_exe("ffmpeg");
    cmd.err = core::Stream::Capture;
    cmd.limits = quick_run(tool_limits().picture);
    if (secs) {
        cmd.args = frame_grab_args(*secs, source, tmp);
    } else {
        cmd.args = {"-i", source};
        add_picture_output(cmd.args, tmp);
    }
    PictureRun out{core::run_tool(cmd, stop), false};
    std::error_code ec;
    // ffmpeg can exit with 0 without having written a frame, so the size is checked too. On error
    // file_size answers the largest value, which passes "> 0"; the test of ec after it catches a
    // missing file.
    if (out.run.succeeded() && fs::file_size(tmp, ec) > 0 && !ec) {
        fs::rename(tmp, out_path, ec);
        out.written = !ec;
    }
    if (!out.written) fs::remove(tmp, ec);
    return out;
}

std::string last_meaningful_line(const std::string& bytes) {
    std::string text = core::utf8_lossy(bytes);
    std::vector<std::string> lines = core::split_lines(text);
    // Searched from the end, because ffmpeg's closing lines tell why it gave up; trailing blank
    // lines are passed over.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!core::is_blank(*it)) return *it;
    return "(no output)";
}

// Answers false whenever the file cannot be read or decoded, so a doubtful picture is kept rather
// than retried.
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
        // The cast comes first so that the whole product is computed in size_t rather than int.
        std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
        if (tjDecompress2(tj, data.data(), data.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) {
            float sum = 0.0f, sum_sq = 0.0f;
            for (std::size_t i = 0; i < rgb.size(); i += 3) {
                // Weighted brightness from 0 to 255. Its sum and the sum of its squares are enough
                // for the variance, without a second pass.
                float y = (0.299f * rgb[i] + 0.587f * rgb[i + 1]) + 0.114f * rgb[i + 2];
                sum += y;
                sum_sq += y * y;
            }
            float count = static_cast<float>(w) * static_cast<float>(h);
            float mean = sum / count;
            float mean_sq = sum_sq / count;
            // Rounding in single precision can push a flat frame's variance below zero.
            float var = std::max(mean_sq - mean * mean, 0.0f);
            // This is the standard deviation of brightness, so any flat frame counts, white as
            // well as black. A half black, half white picture has about 127.5 and is far from
            // blank.
            blank = std::sqrt(var) < 15.0f;
        }
    }
    tjDestroy(tj);
    return blank;
}

platform::Result<std::string> generate_thumbnail(const std::string& source, const std::string& folder,
                                                 const std::string& id,
                                       std::optional<double> duration, bool cover_art, std::stop_token stop) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return platform::Error{"create thumbnail dir: " + ec.message(), {}};
    std::string out_path = thumbnail_path(folder, id);

    // Cover art is a single picture, so neither the seek nor the blank test applies.
    if (cover_art) {
        PictureRun art = grab_picture(std::nullopt, source, out_path, stop);
        if (art.run.outcome == core::ToolRun::Outcome::Aborted) return platform::Error{"aborted", {}};
        if (art.run.outcome == core::ToolRun::Outcome::TimedOut)
            return platform::Error{"ffmpeg thumbnail failed for " + source, {core::time_limit_text(art.run)}};
        if (!art.run.exited()) return platform::Error{"ffmpeg spawn for thumbnail: " + art.run.error, {}};
        if (!art.written) return platform::Error{"no embedded cover art in " + source, {}};
        return out_path;
    }

    double t = thumbnail_seek_time(duration);
    PictureRun first = grab_picture(t, source, out_path, stop);
    if (first.run.outcome == core::ToolRun::Outcome::Aborted) return platform::Error{"aborted", {}};
    if (first.run.outcome == core::ToolRun::Outcome::TimedOut)
        return platform::Error{"ffmpeg thumbnail failed for " + source, {core::time_limit_text(first.run)}};
    // Aborts and time limits have returned by now, so what remains is a tool that did not start or
    // could not be waited for.
    if (!first.run.exited()) return platform::Error{"ffmpeg spawn for thumbnail: " + first.run.error, {}};
    if (first.run.exit_code != 0)
        return platform::Error{"ffmpeg thumbnail failed for " + source + ": " + last_meaningful_line(first.run.err),
                               {}};
    if (!first.written)
        return platform::Error{"ffmpeg thumbnail failed for " + source + ": no picture at " + format_seek(t) + "s", {}};

    if (!duration) return out_path;
    double end = std::max(*duration - 0.1, 0.0);
    // The later moment must lie inside the clip: 60 s gives 16 < 59.9 and may retry, while 11 s
    // gives 11.1 against 10.9 and keeps its first picture. This runs before the blank test, which
    // has to decode the file.
    if (!(t + 10.0 < end)) return out_path;
    if (!is_blank_frame(out_path)) return out_path;

    // Second try ten seconds later; it replaces the first picture only when it made one.
    PictureRun retry = grab_picture(t + 10.0, source, out_path, stop);
    // Only a stop is passed on. After any other failure the first picture is still in place, so
    // its path is a valid answer.
    if (retry.run.outcome == core::ToolRun::Outcome::Aborted) return platform::Error{"aborted", {}};
    return out_path;
}

}  // namespace ruze::ingest
