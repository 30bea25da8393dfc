// Waveform peaks for the clip cards: 2,000 values between 0 and 1.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/result.h"

namespace ruze::ingest {

inline constexpr std::size_t waveform_peak_count = 2000;

// The largest value, from 0.0, NaN never winning.
float max_peak(const float* values, std::size_t n);

// 2,000 normalised peaks from raw little-endian f32 samples.
std::vector<float> peaks_from_samples(const std::string& raw);

// ffmpeg decodes the first audio stream to 4 kHz mono f32, within the peaks' limits; errors:
// "ffmpeg spawn: {}", "ffmpeg produced no audio samples for {} (missing f32le muxer/pcm_f32le
// encoder?)", "ffmpeg peaks failed for {}" with the limit's text, "aborted".
platform::Result<std::vector<float>> extract_waveform(const std::string& path, std::stop_token stop = {});

}  // namespace ruze::ingest
