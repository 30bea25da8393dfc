// What ffprobe says a media file holds, reduced to what the library needs.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/result.h"

namespace ruze::ingest {

struct FfprobeDisposition {
    std::uint8_t attached_pic = 0;
};

struct FfprobeStream {
    std::optional<std::string> codec_type;
    std::optional<std::string> codec_name;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> r_frame_rate;
    std::optional<std::uint32_t> channels;
    std::optional<FfprobeDisposition> disposition;
};

struct FfprobeFormat {
    std::optional<std::string> duration;
};

struct FfprobeOutput {
    std::vector<FfprobeStream> streams;
    std::optional<FfprobeFormat> format;
};

struct MediaProbe {
    std::optional<double> duration_secs;
    std::optional<std::string> video_codec;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::int32_t> fps_num;
    std::optional<std::int32_t> fps_den;
    std::optional<std::uint32_t> audio_channels;
    bool audio_only = true;

    bool operator==(const MediaProbe&) const = default;
};

// Reads ffprobe's JSON strictly: unknown keys pass, duplicate keys, wrong types and out-of-range
// numbers fail. The error is the reader's description.
platform::Result<FfprobeOutput> parse_ffprobe_json(const std::string& text);

// A duration text read as seconds; only finite values count.
std::optional<double> parse_duration(const std::string& text);

// "num/den" with both parts positive 32-bit integers.
bool parse_frame_rate(const std::string& text, std::int32_t& num, std::int32_t& den);

MediaProbe reduce_probe(const FfprobeOutput& out);

// Runs ffprobe on the file within the probe's limits (tool_limits.h). Errors: "ffprobe not found
// (install ffmpeg): {}", "ffprobe failed for {}" (with the time limit's text as its cause when it
// was stopped there), "ffprobe JSON: {}", the system's text when waiting fails, "aborted" when
// stopped.
platform::Result<MediaProbe> probe_media(const std::string& path, std::stop_token stop = {});

}  // namespace ruze::ingest
