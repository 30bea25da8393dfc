/*
 * Prepares what an NDI stream carries: frame descriptors over pixel and sample buffers, black
 * pictures, scaled and planar audio, and the numbers that bound a clip. Interleaved audio is
 * scaled and measured in place, and to_planar splits it into the two planes that
 * PlanarAudio::frame describes. A frame rate parsed from text has the type that both the video
 * descriptor and the frame count take. The free functions keep no state between calls, and the
 * descriptors copy no picture or sound.
 */
#include "output/ndi_frames.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ruze::output {

// The frame borrows data, so the buffer must outlive its use. Rows are packed without padding: a
// width of 1920 gives a stride of 7680 bytes.
NDIlib_video_frame_v2_t video_frame(std::uint32_t width, std::uint32_t height, FrameRate rate, std::uint8_t* data) {
    NDIlib_video_frame_v2_t f{};
    f.xres = static_cast<int>(width);
    f.yres = static_cast<int>(height);
    f.FourCC = NDIlib_FourCC_video_type_BGRA;
    f.frame_rate_N = rate.first;
    f.frame_rate_D = rate.second;
    f.picture_aspect_ratio = height ? static_cast<float>(width) / static_cast<float>(height) : 0.0f;
    f.frame_format_type = NDIlib_frame_format_type_progressive;
    f.timecode = 0;
    f.p_data = data;
    f.line_stride_in_bytes = static_cast<int>(width * 4);
    f.p_metadata = nullptr;
    f.timestamp = 0;
    return f;
}

Pixels black_pixels(std::uint32_t width, std::uint32_t height) {
    // Widening before multiplying keeps the size from wrapping at 32 bits.
    Pixels px(static_cast<std::size_t>(width) * height * 4, 0);
    // Every fourth byte is alpha in BGRA; left at 0, the black would be transparent.
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return px;
}

Pixels held_pixels_or_black(Pixels pixels, std::uint32_t width, std::uint32_t height) {
    // A buffer of another size, or an empty one, would not match the stride and height given to
    // video_frame.
    if (pixels.size() == static_cast<std::size_t>(width) * height * 4) return pixels;
    return black_pixels(width, height);
}

NDIlib_audio_frame_v3_t PlanarAudio::frame() {
    NDIlib_audio_frame_v3_t f{};
    f.sample_rate = kSampleRate;
    f.no_channels = kChannels;
    f.no_samples = kChunkFrames;
    f.timecode = 0;
    f.FourCC = NDIlib_FourCC_audio_type_FLTP;
    f.p_data = reinterpret_cast<std::uint8_t*>(samples.data());
    // The distance between planes must match where to_planar starts the right channel.
    f.channel_stride_in_bytes = kChunkFrames * static_cast<int>(sizeof(float));
    f.p_metadata = nullptr;
    f.timestamp = 0;
    return f;
}

float apply_volume_and_level(AudioChunk& chunk, float volume) {
    if (volume != 1.0f)
        for (float& s : chunk) s *= volume;
    float level = 0.0f;
    for (float s : chunk)
        if (s > level) level = s;  // false for NaN: passed over
    return level;
}

void to_planar(const AudioChunk& chunk, PlanarAudio& out) {
    float* left = out.samples.data();
    float* right = left + kChunkFrames;
    // Surplus frames and an odd last sample are dropped; a short chunk leaves the rest of both
    // planes untouched.
    const std::size_t frames = std::min<std::size_t>(chunk.size() / 2, kChunkFrames);
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = chunk[2 * i];
        right[i] = chunk[2 * i + 1];
    }
}

std::string seconds_text(double secs) {
    if (secs == 0.0) return "0";  // also -0
    char buf[512];
    // Fixed notation avoids exponents: 1e-7 becomes 0.0000001.
    auto r = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
    if (r.ec != std::errc{}) return "0";
    return std::string(buf, r.ptr);
}

std::string duration_text(double end_secs, double start_secs) {
    const double d = end_secs - start_secs;
    return seconds_text(d > 0.0 ? d : 0.0);
}

namespace {
std::optional<std::int32_t> parse_i32(std::string_view s) {
    // from_chars does not accept a leading plus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int32_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value beyond 32 bits fails here instead of wrapping.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::optional<FrameRate> parse_frame_rate(std::string_view out) {
    while (!out.empty() && is_space(out.front())) out.remove_prefix(1);
    while (!out.empty() && is_space(out.back())) out.remove_suffix(1);
    const auto slash = out.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto n = parse_i32(out.substr(0, slash));
    auto d = parse_i32(out.substr(slash + 1));
    // "30000/1001" with a trailing newline gives {30000, 1001}; "25" and "0/0" give nothing. A
    // positive denominator also keeps frame_limit from dividing by zero.
    if (!n || !d || *n <= 0 || *d <= 0) return std::nullopt;
    return FrameRate{*n, *d};
}

std::uint64_t frame_limit(double end_secs, double start_secs, FrameRate rate) {
    // Ten seconds at 30000/1001 is 299.7, so 300 frames.
    const double v = std::round((end_secs - start_secs) * rate.first / rate.second);
    if (!(v > 0.0)) return 0;  // negatives and NaN
    // The literal rounds to 2^64 as a double; casting that or more would be undefined, so the
    // count saturates.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

bool is_blank_name(std::string_view name) {
    // Decodes UTF-8 and checks every code point against the White_Space list.
    std::size_t i = 0;
    while (i < name.size()) {
        const auto b = static_cast<unsigned char>(name[i]);
        std::uint32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b >> 5) == 6 && i + 1 < name.size()) {
            cp = ((b & 0x1f) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3f);
            len = 2;
        } else if ((b >> 4) == 14 && i + 2 < name.size()) {
            cp = ((b & 0x0f) << 12) | ((static_cast<unsigned char>(name[i + 1]) & 0x3f) << 6) |
                 (static_cast<unsigned char>(name[i + 2]) & 0x3f);
            len = 3;
        } else {
            // Four-byte sequences land here too: no White_Space code point needs one. A stray or
            // cut-off byte also counts as visible.
            return false;
        }
        const bool white = (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
                           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
                           cp == 0x205f || cp == 0x3000;
        if (!white) return false;
        i += len;
    }
    // An empty name is blank as well.
    return true;
}

}  // namespace ruze::output
