// The pictures, sound and texts the NDI output builds: frame descriptions as the runtime takes
// them, the black frame, planar audio with its level, and the numbers on the readers' command
// lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame_pool.h"
#include "platform/ndi_runtime.h"

namespace ruze::output {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr int kChunkFrames = 1600;                       // 33.3 ms at 48 kHz
inline constexpr std::size_t kChunkSamples = kChunkFrames * 2;  // interleaved stereo
inline constexpr int kSilenceBurstFrames = 16;

using FrameRate = std::pair<std::int32_t, std::int32_t>;  // numerator, denominator

// A picture's BGRA bytes: a shared handle, so holding and repeating a picture copies nothing.
using Pixels = core::FrameBuffer;

// The BGRA blocks the NDI output keeps for its pictures: a pass's queue of 4 and the one its
// decoder writes, the next, the one going out and the held picture, and a looping clip's next
// pass decoded ahead (5 more), so that steady playback makes none: 16 blocks, but at most 136 MB
// of them (1080p at 8.3 MB keeps 16, 4K 6), never fewer than 6. Made when the worker starts.
inline constexpr std::size_t kBgraPoolSpare = 16;
inline constexpr std::size_t kBgraPoolBudget = std::size_t(136) << 20;
inline std::shared_ptr<core::FramePool> make_bgra_pool(std::uint32_t width, std::uint32_t height) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    return std::make_shared<core::FramePool>(bytes, core::spare_within(bytes, kBgraPoolSpare, 6, kBgraPoolBudget), true);
}

// 3,200 interleaved float samples, left then right.
using AudioChunk = std::vector<float>;

// A picture of width x height BGRA pixels as the runtime takes it; data points at pixels that
// the caller keeps alive.
NDIlib_video_frame_v2_t video_frame(std::uint32_t width, std::uint32_t height, FrameRate rate, std::uint8_t* data);

// Opaque black (0, 0, 0, 255) BGRA pixels.
Pixels black_pixels(std::uint32_t width, std::uint32_t height);

// A held picture of the right size, or black in its place: a buffer of any other length never
// reaches the runtime.
Pixels held_pixels_or_black(Pixels pixels, std::uint32_t width, std::uint32_t height);

// Planar float audio of one chunk: 1,600 samples of each channel, 48 kHz.
struct PlanarAudio {
    std::vector<float> samples = std::vector<float>(kChunkSamples);  // left plane, then right
    NDIlib_audio_frame_v3_t frame();
};

// Applies the volume to the chunk (skipped at exactly 1.0, not clamped) and answers its level:
// the greatest sample, at least 0; NaN samples are passed over.
float apply_volume_and_level(AudioChunk& chunk, float volume);

// De-interleaves one chunk into out.
void to_planar(const AudioChunk& chunk, PlanarAudio& out);

// The shortest decimal text that reads back as the same double, never with an exponent.
std::string seconds_text(double secs);

// The duration given to the readers: max(end - start, 0).
std::string duration_text(double end_secs, double start_secs);

// ffprobe's "r_frame_rate" answer, e.g. "30000/1001": both parts positive 32-bit integers, else
// none.
std::optional<FrameRate> parse_frame_rate(std::string_view probe_out);

// The frame number at which a clip with a live end stops: (end - start) x N / D to the nearest
// integer (halves away from zero), negatives 0, saturated.
std::uint64_t frame_limit(double end_secs, double start_secs, FrameRate rate);

// True for the characters Unicode calls White_Space, so the name check trims as specified.
bool is_blank_name(std::string_view name);

}  // namespace ruze::output
