// Proxies: transcoded copies of a clip that the players decode reliably, made by ffmpeg.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "ingest/probe.h"
#include "platform/result.h"

namespace ruze::ingest {

// Whether a clip needs a proxy: not directly decodable, a known rate other than exactly 30 fps,
// or a picture larger than the output size.
bool proxy_needed(const MediaProbe& probe, bool directly_decodable, std::uint32_t out_w, std::uint32_t out_h);

// The source file's stem ("proxy" when the path has no usable last component).
std::string file_stem(const std::string& path);

// "{folder}/{stem}_{id}_proxy.mp4" with video, ".m4a" without. The clip id keeps two sources
// that share a stem from sharing one proxy.
std::string proxy_path_for(const std::string& folder, const std::string& media_id, const std::string& source,
                           bool has_video);

// Whether ffprobe's stream list (-show_streams JSON) holds a video stream that is no cover art.
bool streams_have_video(const std::string& ffprobe_json);

// The encoders tried in order: the given one, then libx264 after a hardware encoder.
std::vector<std::string> encoder_candidates(const std::string& encoder);

// ffmpeg's video filter that fits the picture into w x h at 30 fps, padded with black.
std::string proxy_filter(std::uint32_t w, std::uint32_t h);

// Runs ffmpeg with the arguments; the job lock file of the clip exists while it runs. The run goes
// on as long as ffmpeg makes progress, within the encode's limits. Errors: "ffmpeg not
// found (install ffmpeg): {}", the last 8 lines of standard error, "ffmpeg " with the time
// limit's text, "aborted".
platform::Status run_ffmpeg(const std::string& media_id, const std::vector<std::string>& args,
                            std::stop_token stop = {});

struct ProxyRequest {
    std::string media_id;
    std::string source;
    std::string folder;
    std::string encoder;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    // Regeneration: a valid proxy already at the path is made anew rather than reused.
    bool replace = false;
};

// A proxy that probed as playable, with that probe.
struct MadeProxy {
    std::string path;
    MediaProbe probe;
};

// Makes the proxy (or reuses a valid one already at its path, unless replacing) and answers its
// path with its probe. ffmpeg writes a temporary file of its own beside the proxy, which replaces
// the proxy only once it probes as playable (with a picture, for a video proxy); a failed or
// stopped run removes it, and so does the next run after an interrupted one. Callers hold the
// clip in proxy_gate(). Errors: the folder's creation error, "ffprobe not found (install ffmpeg):
// {}", "ffprobe failed for {}", "ffmpeg failed for {}:\n{}", "aborted".
platform::Result<MadeProxy> generate_proxy(const ProxyRequest& req, std::stop_token stop = {});

}  // namespace ruze::ingest
