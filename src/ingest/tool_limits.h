// How long each kind of tool run may take. The quick runs (a probe, a decode test, one picture)
// answer in a second or two, so their limit is a fixed time far beyond that; the long runs (an
// encode, a download) may take as long as their output keeps moving, and end when it stops for
// their stall limit.
#pragma once

#include <chrono>

#include "core/process.h"

namespace ruze::ingest {

struct ToolLimits {
    std::chrono::milliseconds probe{30000};         // ffprobe of one file
    std::chrono::milliseconds decode_test{30000};   // the in-process first-picture test
    std::chrono::milliseconds picture{60000};       // one thumbnail grab
    std::chrono::milliseconds peaks_stall{30000};   // the waveform's decode, its samples flowing
    std::chrono::milliseconds peaks{600000};        // and at most this long in all
    // A proxy encode, its progress lines flowing; the end of an MP4 (its index moved to the
    // front) passes without any, a minute or so for hours of video.
    std::chrono::milliseconds encode_stall{120000};
    std::chrono::milliseconds link_info{60000};     // yt-dlp's facts of a link, and its file name
    std::chrono::milliseconds download_stall{120000};  // a download, its progress lines flowing
    std::chrono::milliseconds encoder_list{10000};  // ffmpeg's encoder list at start-up
};

// The limits in force (the defaults above unless replaced).
ToolLimits tool_limits();
// Replaces them for the runs that start afterwards (tests shorten them).
void set_tool_limits(const ToolLimits& limits);

inline RunLimits time_limit(std::chrono::milliseconds total) { return RunLimits{total, {}}; }
inline RunLimits stall_limit(std::chrono::milliseconds stall) { return RunLimits{{}, stall}; }

}  // namespace ruze::ingest
