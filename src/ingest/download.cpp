/*
 * Runs yt-dlp as a child process, either to read a link's title and duration or to download it.
 * Both entry points refuse a link that is not http or https before they start anything, and turn
 * failed, stopped and timed-out runs into errors. During a download the child's output goes
 * through ProgressReader, which splits it into lines and updates the shared counter and the sink.
 * A second run with the same format and template then tells the file's name, and the download
 * succeeds only if that file exists.
 */
#include "ingest/download.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "ingest/job_lock.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "ingest/tool_limits.h"

namespace ruze::ingest {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Null means no duration; another value that is not a number throws, and parse_video_info turns
// the exception's text into its error.
std::optional<double> duration_of(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) throw std::runtime_error("invalid type for `duration`: expected a number");
    return v.get<double>();
}

std::string title_of(const json& v) {
    if (!v.is_string()) throw std::runtime_error("invalid type for `title`: expected a string");
    return v.get<std::string>();
}

// The ffmpeg yt-dlp should merge with: the one we would run ourselves.
std::vector<std::string> ffmpeg_location_args() {
    auto ffmpeg = core::find_tool("ffmpeg");
    // With no ffmpeg found the option is left out, and yt-dlp looks for one by its own rules.
    if (!ffmpeg) return {};
    return {"--ffmpeg-location", core::utf8_lossy(*ffmpeg)};
}

std::string trim(const std::string& s) {
    auto is_ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && is_ws(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_ws(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

platform::Error refused_url(const std::string& url) {
    return platform::Error{"not an http or https link: " + url, {}};
}

// Removes the job lock file however the download run ends.
struct LockFileGuard {
    std::string id;
    // Set once the child has started and its lock has been written, so a run that never started
    // removes no lock file.
    bool written = false;
    ~LockFileGuard() {
        if (written) remove_job_lock(id, JobLockKind::Download);
    }
};

}  // namespace

platform::Result<VideoInfo> parse_video_info(const std::string& text) {
    // The parsed document keeps a single value per key, so a repeated title or duration has to be
    // noticed during the parse. Depth 1 means the keys of the top-level object; the same names in
    // nested objects are not counted.
    std::set<std::string> seen;
    std::string duplicate;
    auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::key && depth == 1) {
            auto key = parsed.get<std::string>();
            if ((key == "title" || key == "duration") && !seen.insert(key).second && duplicate.empty()) duplicate = key;
        }
        // True keeps the parsed value: the callback watches and filters nothing.
        return true;
    };
    try {
        json doc = json::parse(text, cb);
        if (!duplicate.empty()) return platform::Error{"duplicate field `" + duplicate + "`", {}};
        VideoInfo info;
        if (doc.is_array()) {
            // Here the duration's place must be filled, if only with null, while the object form
            // may leave the key out.
            if (doc.size() != 2)
                return platform::Error{"invalid length " + std::to_string(doc.size()) + ", expected 2 elements", {}};
            info.title = title_of(doc[0]);
            info.duration = duration_of(doc[1]);
            return info;
        }
        if (!doc.is_object()) return platform::Error{"invalid type: expected struct VideoInfo", {}};
        auto t = doc.find("title");
        if (t == doc.end()) return platform::Error{"missing field `title`", {}};
        info.title = title_of(*t);
        auto d = doc.find("duration");
        if (d != doc.end()) info.duration = duration_of(*d);
        return info;
    } catch (const std::exception& e) {
        return platform::Error{e.what(), {}};
    }
}

bool is_downloadable_url(std::string_view url) {
    auto starts = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    return (starts("http://") && url.size() > 7) || (starts("https://") && url.size() > 8);
}

// yt-dlp tries the alternatives between slashes from left to right. For 720 it first wants mp4
// video up to 720 with m4a audio, then separate streams of other kinds up to 720, then a single
// file up to 720. The closing "best" has no cap, so a link offering nothing that low can still be
// downloaded.
std::string format_selector(std::uint32_t h) {
    if (h == 0) return "bestvideo+bestaudio/best";
    std::string v = std::to_string(h);
    return "bestvideo[height<=" + v + "][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=" + v +
           "]+bestaudio/best[height<=" + v + "]/best";
}

// The folder "/a%b" and the id "x.1" give "/a%%b/%(id)s.x_1.%(ext)s". Only the folder's percent
// signs are doubled; those of the two yt-dlp fields must stay single to be filled in.
std::string output_template(const std::string& folder, const std::string& clip_id) {
    std::string out;
    // The two fixed pieces take 8 characters each; doubled percent signs come on top, and the
    // string grows for them if needed.
    out.reserve(folder.size() + clip_id.size() + 16);
    for (char c : folder) {
        out += c;
        if (c == '%') out += '%';
    }
    out += "/%(id)s.";
    for (char c : clip_id) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return out + ".%(ext)s";
}

std::optional<float> parse_progress_line(std::string_view line) {
    if (line.find("[download]") == std::string_view::npos) return std::nullopt;
    // Tokens split at white space; the white space yt-dlp writes is ASCII, and the no-break and
    // other Unicode spaces are matched by their UTF-8 bytes below.
    auto ws_len = [&](std::size_t i) -> std::size_t {
        // Answers the byte length of the white space starting at i, or 0 when there is none, so
        // the loops below can step over a whole UTF-8 sequence.
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        if (c == 0xC2 && i + 1 < line.size()) {
            unsigned char d = static_cast<unsigned char>(line[i + 1]);
            if (d == 0x85 || d == 0xA0) return 2;
        }
        if (c == 0xE1 && i + 2 < line.size() && line.substr(i, 3) == "\xE1\x9A\x80") return 3;
        // These three-byte forms are U+2000 to U+200A, U+2028, U+2029, U+202F and, in the second
        // test, U+205F.
        if (c == 0xE2 && i + 2 < line.size()) {
            unsigned char d = static_cast<unsigned char>(line[i + 1]), e = static_cast<unsigned char>(line[i + 2]);
            if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
            if (d == 0x81 && e == 0x9F) return 3;
        }
        if (c == 0xE3 && i + 2 < line.size() && line.substr(i, 3) == "\xE3\x80\x80") return 3;
        return 0;
    };
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t w = ws_len(i);
        if (w) {
            i += w;
            continue;
        }
        std::size_t start = i;
        while (i < line.size() && !ws_len(i)) ++i;
        std::string_view token = line.substr(start, i - start);
        // The token has at least one character, because the scan began on one that is not white
        // space, so back() is valid. In "[download]  42.7% of 10MiB" the first token is passed
        // over and the second gives 42.7.
        if (token.back() != '%') continue;
        while (!token.empty() && token.back() == '%') token.remove_suffix(1);
        // The first token ending in "%" decides: if it holds no number, the later tokens are not
        // tried.
        if (token.empty()) return std::nullopt;
        std::string num(token);
        // strtof also takes hex, "inf" and "nan" words; the decimal syntax alone is wanted.
        for (char c : num)
            if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' || c == 'e' ||
                  c == 'E'))
                return std::nullopt;
        char* end = nullptr;
        errno = 0;
        float v = std::strtof(num.c_str(), &end);
        // The whole token must be used up, so "1.2.3" or "5-6" is refused rather than read as its
        // leading number.
        if (end != num.c_str() + num.size()) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// A chunk may end in the middle of a line or hold several. The unfinished part waits in pending_
// until a later call brings the line feed: "[download] 4" and then "2.0%\n" make one line of 42
// percent.
void ProgressReader::feed(const char* data, std::size_t n) {
    std::string_view chunk(data, n);
    while (!chunk.empty()) {
        auto lf = chunk.find('\n');
        if (lf == std::string_view::npos) {
            pending_.append(chunk);
            return;
        }
        pending_.append(chunk.substr(0, lf));
        chunk.remove_prefix(lf + 1);
        std::string l = std::move(pending_);
        // A moved-from string has an unspecified value, so it is emptied explicitly before the
        // next line is gathered.
        pending_.clear();
        if (!l.empty() && l.back() == '\r') l.pop_back();
        line(std::move(l));
    }
}

void ProgressReader::finish() {
    if (!pending_.empty()) line(std::move(pending_));
    pending_.clear();
}

void ProgressReader::line(std::string text) {
    auto p = parse_progress_line(core::utf8_lossy(text));
    if (!p) return;
    float fraction = *p / 100.0f;
    float pct = fraction * 100.0f;
    std::uint32_t whole;
    // Written as a negation so that NaN lands here too, along with zero and negative readings. The
    // upper bound is the largest float below 2^32; converting a larger value to the 32-bit integer
    // would be undefined, hence the clamp.
    if (!(pct > 0.0f)) whole = 0;
    else if (pct > 4294967040.0f) whole = 4294967295u;
    else whole = static_cast<std::uint32_t>(pct);
    // The counter holds the last percentage handed on, or the new base after a drop. With 10
    // stored, 14 changes nothing and 15 is stored and handed on as 0.15; a following 3 is stored
    // silently, and the next report comes at 8 or more. With 97 stored, 100 is not reported, so
    // the sink cannot count on hearing 1.0.
    std::uint32_t last = counter_.load();
    if (whole < last) {
        counter_.store(whole);
        return;
    }
    if (whole - last < 5) return;
    counter_.store(whole);
    if (sink_) sink_(fraction);
}

platform::Result<VideoInfo> fetch_video_info(const std::string& url, std::stop_token stop) {
    if (!is_downloadable_url(url)) return refused_url(url);
    core::ToolCommand cmd;
    cmd.program = core::tool_path_beside_exe("yt-dlp");
    // The "--" ends the options, so the link is taken as an argument whatever it looks like.
    cmd.args = {"-j", "--no-playlist", "--", url};
    cmd.out = core::Stream::Capture;
    cmd.err = core::Stream::Capture;
    cmd.on_start = [](pid_t pid) { core::hide_child_console(pid); };
    cmd.limits = quick_run(tool_limits().link_info);
    core::ToolRun run = core::run_tool(cmd, stop);
    if (run.outcome == core::ToolRun::Outcome::StartFailed)
        return platform::Error{"yt-dlp not found: " + run.error, {}};
    if (run.outcome == core::ToolRun::Outcome::Aborted) return platform::Error{"stopped", {}};
    if (run.outcome == core::ToolRun::Outcome::TimedOut)
        return platform::Error{"yt-dlp info failed", {core::time_limit_text(run)}};
    if (!run.exited()) return platform::Error{run.error, {}};
    // The exit code is looked at only after exited() has confirmed there is one. yt-dlp's own
    // error text goes into the message, with invalid UTF-8 replaced.
    if (run.exit_code != 0) return platform::Error{"yt-dlp info failed: " + core::utf8_lossy(run.err), {}};
    auto info = parse_video_info(run.out);
    if (!info) return platform::Error{"yt-dlp JSON: " + info.error().full(), {}};
    return info;
}

platform::Result<std::string> run_ytdlp_download(const std::string& clip_id, const std::string& url,
                                                 const std::string& folder,
                                       std::uint32_t output_height, std::atomic<std::uint32_t>& counter,
                                       const ProgressReader::Sink& sink, std::stop_token stop) {
    if (!is_downloadable_url(url)) return refused_url(url);
    std::error_code ec;
    if (!folder.empty()) fs::create_directories(folder, ec);
    // The error code starts out clear, so an empty folder, for which nothing is created, passes
    // this check.
    if (ec) return platform::Error{ec.message(), {}};

    const std::string tmpl = output_template(folder, clip_id);
    const std::string format = format_selector(output_height);
    const std::vector<std::string> ffmpeg = ffmpeg_location_args();
    // Appends what the download and the file name run must share. If format, template or ffmpeg
    // location differed between them, the second run could name a file the first did not write.
    auto tail = [&](std::vector<std::string> args) {
        args.insert(args.end(), ffmpeg.begin(), ffmpeg.end());
        for (const char* a : {"-f"}) args.emplace_back(a);
        args.push_back(format);
        args.emplace_back("-o");
        args.push_back(tmpl);
        args.emplace_back("--");
        args.push_back(url);
        return args;
    };

    LockFileGuard lock{clip_id};
    ProgressReader reader(counter, sink);
    core::ToolCommand dl;
    dl.program = core::tool_path_beside_exe("yt-dlp");
    dl.args = tail({"--no-playlist", "--newline", "--continue", "--merge-output-format", "mp4"});
    // yt-dlp writes its progress lines to standard output.
    dl.out = core::Stream::Capture;
    // The callbacks refer to the local reader and lock, so both must be declared before the run
    // and live until it returns.
    dl.on_out = [&](const char* p, std::size_t n) { reader.feed(p, n); };
    // It prints a progress line as the bytes arrive (and retries on its own while none do), and
    // works on the CPU while it merges.
    dl.limits = long_run(tool_limits().download);
    // The pid for the lock file is known only once the child has started, so the lock is written
    // here and not before the run.
    dl.on_start = [&](pid_t pid) {
        write_job_lock(clip_id, JobLockKind::Download, pid);
        lock.written = true;
        core::hide_child_console(pid);
        core::lower_tool_priority(pid);
    };
    core::ToolRun run = core::run_tool(dl, stop);
    if (run.outcome == core::ToolRun::Outcome::StartFailed)
        return platform::Error{"yt-dlp not found: " + run.error, {}};
    if (run.outcome == core::ToolRun::Outcome::Aborted) return platform::Error{"stopped", {}};
    if (run.outcome == core::ToolRun::Outcome::TimedOut)
        return platform::Error{"yt-dlp download failed", {core::time_limit_text(run)}};
    // Reached only when the run was neither stopped nor timed out, so an unfinished last line of a
    // cut-off download is not reported as progress.
    reader.finish();
    if (!run.exited()) return platform::Error{run.error, {}};
    if (run.exit_code != 0) return platform::Error{"yt-dlp download failed", {}};

    core::ToolCommand name;
    name.program = dl.program;
    // With "--get-filename" yt-dlp prints the name without downloading. The merge format is
    // repeated because the extension in the name depends on it.
    name.args = tail({"--no-playlist", "--get-filename", "--merge-output-format", "mp4"});
    name.out = core::Stream::Capture;
    name.on_start = [](pid_t pid) { core::hide_child_console(pid); };
    name.limits = quick_run(tool_limits().link_info);
    core::ToolRun named = core::run_tool(name, stop);
    if (named.outcome == core::ToolRun::Outcome::Aborted) return platform::Error{"stopped", {}};
    if (named.outcome == core::ToolRun::Outcome::TimedOut)
        return platform::Error{"yt-dlp file name failed", {core::time_limit_text(named)}};
    if (!named.exited()) return platform::Error{named.error, {}};
    std::string path = trim(core::utf8_lossy(named.out));
    // The printed name ends in a line feed, trimmed above so that the path can match. With an
    // error code passed, exists answers false instead of throwing when the path cannot be
    // examined.
    if (path.empty() || !fs::exists(path, ec))
        return platform::Error{"downloaded file not found at " + path, {}};
    return path;
}

}  // namespace ruze::ingest
