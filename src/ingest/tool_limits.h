// How long each kind of tool run may go without progress, and the outer bounds. A run is judged by
// its progress (the CPU time its processes use, its output), so a busy machine makes a job slow,
// never failed: each limit is how long a run may go doing nothing at all, and the outer bound ends
// only a run that keeps busy without end.
#pragma once

#include <chrono>
#include <vector>

#include "core/process.h"

namespace ruze::ingest {

struct ToolLimits {
    // Without progress:
    std::chrono::milliseconds probe{30000};          // ffprobe of one file
    std::chrono::milliseconds decode_test{30000};    // the in-process first-picture test (its thread's CPU time)
    std::chrono::milliseconds picture{30000};        // one thumbnail grab
    std::chrono::milliseconds peaks{30000};          // the waveform's decode
    std::chrono::milliseconds encode{120000};        // a proxy encode
    std::chrono::milliseconds link_info{60000};      // yt-dlp's facts of a link, and its file name
    std::chrono::milliseconds download{120000};      // a download
    std::chrono::milliseconds encoder_list{30000};   // ffmpeg's encoder list at start-up
    std::chrono::milliseconds tool_check{10000};     // the preflight's run of a tool's version
    // The outer bounds: of the quick runs above (a probe, a decode test, a picture, the link's
    // facts, the encoder list), and of the long ones (peaks, an encode, a download).
    std::chrono::milliseconds quick_bound{std::chrono::minutes(10)};
    std::chrono::milliseconds long_bound{std::chrono::hours(6)};
    // The preflight's: the page waits for its answer.
    std::chrono::milliseconds tool_check_bound{std::chrono::minutes(2)};
    // The pauses before a step that failed for a reason that can pass (a limit, a tool that did
    // not start, a file still being written) is tried again; a file that keeps changing is
    // followed at the last pause for as long as it does.
    std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::seconds(5), std::chrono::seconds(20),
                                                        std::chrono::seconds(60)};
    // A dropped file written to less than this long ago may still be being written: it is looked
    // at once more when it has been left alone this long, before its proxy is made.
    std::chrono::milliseconds settle{std::chrono::seconds(5)};
};

// The limits in force (the defaults above unless replaced).
ToolLimits tool_limits();
// Replaces them for the runs that start afterwards (tests shorten them).
void set_tool_limits(const ToolLimits& limits);

// A quick run's limits: this long without progress, within the quick bound.
core::RunLimits quick_run(std::chrono::milliseconds no_progress);
// A long run's: this long without progress, within the long bound.
core::RunLimits long_run(std::chrono::milliseconds no_progress);

}  // namespace ruze::ingest
