// What the playback benchmarks share: a wall-clock timer and the ffmpeg tool run quietly.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "playback/ffmpeg_pipe.h"

namespace ruze::playback::bench {

inline double seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs ffmpeg with the arguments to its end; false when it could not start.
inline bool ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    FfmpegPipe tool;
    if (!tool.start("ffmpeg", all).empty()) return false;
    tool.read_all();
    tool.wait();
    return true;
}

}  // namespace ruze::playback::bench
