// Short blocking FFmpeg jobs other subsystems run on a pool for blocking work. None logs; every
// failure folds into the answer. Each opens the file for itself, so any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "playback/av_decode.h"

namespace ruze::playback {

// The average frame rate of the first video stream that declares one (num, den both above 0);
// 30/1 when none does or the file does not open.
std::pair<std::int32_t, std::int32_t> probe_frame_rate(const std::string& path);

// True when the file needs a proxy: it does not open, or its first video stream yields no
// picture within 256 packets (and a flush). A file without video answers false.
bool decode_probe_frames(const std::string& path);

// decode_probe_frames that gives up once stop is requested or the deadline has passed: its reads
// are interrupted and it looks between packets. Nothing then.
std::optional<bool> decode_probe_frames_until(const std::string& path, std::stop_token stop,
                                              std::chrono::steady_clock::time_point deadline);

// The first pictures (at most 15) from start_secs as the NV12 decode thread makes them for the
// same file, start and size; what it has on any failure, possibly nothing.
// Their blocks come from `pool` when given.
std::vector<Nv12Frame> qzm_blocking_decode(const std::string& path, double start_secs, std::uint32_t width,
                                           std::uint32_t height, core::FramePool* pool = nullptr);

}  // namespace ruze::playback
