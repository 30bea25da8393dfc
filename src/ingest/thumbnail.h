// JPEG thumbnails of clips: a frame a tenth into a video, or an audio file's cover art.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/process.h"
#include "platform/result.h"

namespace ruze::ingest {

// "{folder}/{id}.jpg".
std::string thumbnail_path(const std::string& folder, const std::string& id);

// Seek time for a clip: a tenth in, never later than 0.1 s before the end; 1 s when unknown.
double thumbnail_seek_time(std::optional<double> duration);

// Seconds as text with three digits after the point.
std::string format_seek(double secs);

// ffmpeg's arguments for grabbing one 320 px frame at secs into out_path. The image writer is
// told to take out_path literally ("%" in a folder is no frame-number pattern) and to write JPEG
// whatever the name ends in.
std::vector<std::string> frame_grab_args(double secs, const std::string& source, const std::string& out_path);

// One ffmpeg picture run (the frame grab at secs, or the cover art when secs is absent) into a
// temporary file of its own beside out_path, moved onto out_path only when ffmpeg exited 0 and
// wrote a picture: a seek past the end exits 0 without one, and then out_path is left as it was.
// The run has the picture's limits.
struct PictureRun {
    core::ToolRun run;
    bool written = false;  // out_path holds the new picture
};
PictureRun grab_picture(std::optional<double> secs, const std::string& source, const std::string& out_path,
                        std::stop_token stop = {});

// The last line of standard error that holds more than white space, or "(no output)".
std::string last_meaningful_line(const std::string& bytes);

// True when the JPEG at path is nearly uniform (luma standard deviation below 15). An unreadable
// image is not blank.
bool is_blank_frame(const std::string& path);

// Makes the thumbnail and answers its path; each picture run has the picture's limits.
// Errors: "create thumbnail dir: {}", "ffmpeg spawn for thumbnail: {}", "no embedded cover art in
// {}", "ffmpeg thumbnail failed for {}: {}" (the limit's text when it was stopped there),
// "aborted".
platform::Result<std::string> generate_thumbnail(const std::string& source, const std::string& folder,
                                                 const std::string& id,
                                       std::optional<double> duration, bool cover_art, std::stop_token stop = {});

}  // namespace ruze::ingest
