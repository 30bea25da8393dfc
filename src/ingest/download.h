// yt-dlp: a remote clip's title and duration, the download with its progress, the file it wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ruze::ingest {

struct VideoInfo {
    std::string title;
    std::optional<double> duration;
};

// Reads yt-dlp's "-j" answer: `title` required, `duration` a number or null or absent, other keys
// skipped, a duplicate key refused. The two-element array form [title, duration] is accepted too.
platform::Result<VideoInfo> parse_video_info(const std::string& text);

// Only http and https links go to yt-dlp: anything else could name a local file or be taken for
// one of its options.
bool is_downloadable_url(std::string_view url);

// "-f" value: the best streams, capped at the output height unless that is 0.
std::string format_selector(std::uint32_t output_height);

// "-o" value: "{folder}/%(id)s.{clip id}.%(ext)s", with "%" in the folder doubled so yt-dlp keeps
// it literal. The clip id keeps two clips whose links name the same video on the site from
// sharing (and both writing) one file; characters of the id other than letters, digits, "-" and
// "_" become "_".
std::string output_template(const std::string& folder, const std::string& clip_id);

// The percentage of a "[download]" line: the first token ending in "%", read as a number.
std::optional<float> parse_progress_line(std::string_view line);

// Turns the download's output into progress: splits it into lines (bytes that are not UTF-8 are
// replaced, never fatal), and hands a fraction to the sink when the whole percentage has risen by
// at least 5 over the last one handed on. A lower reading (a second file of the same download)
// becomes the new base.
class ProgressReader {
public:
    using Sink = std::function<void(float)>;
    ProgressReader(std::atomic<std::uint32_t>& counter, Sink sink) : counter_(counter), sink_(std::move(sink)) {}
    void feed(const char* data, std::size_t n);
    void finish();  // the stream ended: a last line without a line feed counts too

private:
    void line(std::string text);
    std::atomic<std::uint32_t>& counter_;
    Sink sink_;
    std::string pending_;
};

// yt-dlp's facts of the link, within the link facts' limits.
platform::Result<VideoInfo> fetch_video_info(const std::string& url, std::stop_token stop = {});

// Downloads into folder (created when missing) and answers the downloaded file's path. The child's
// pid is kept in the clip's "download" job lock file while it runs. A stop kills the run, and so
// does the download's stall limit once no progress line has come for that long.
platform::Result<std::string> run_ytdlp_download(const std::string& clip_id, const std::string& url,
                                                 const std::string& folder,
                                       std::uint32_t output_height, std::atomic<std::uint32_t>& counter,
                                       const ProgressReader::Sink& sink, std::stop_token stop = {});

}  // namespace ruze::ingest
