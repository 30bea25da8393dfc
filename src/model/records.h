// The library's records: clips, scenes, webhook endpoints, settings and the whole document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruze::model {

enum class MediaKind : std::uint8_t { LocalVideo = 0, LocalAudio = 1, YouTube = 2, Vimeo = 3, RemoteVideo = 4 };

// "local_video", "local_audio", "you_tube", "vimeo", "remote_video"
const char* media_kind_name(MediaKind kind);

struct MediaItem {
    std::string id;
    std::string name;
    MediaKind kind = MediaKind::LocalVideo;
    std::string source;
    std::optional<std::string> local_path;
    std::optional<std::string> proxy_path;
    std::optional<std::string> thumbnail_path;
    std::uint32_t thumbnail_version = 0;
    std::optional<double> duration_secs;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::int32_t> fps_num;
    std::optional<std::int32_t> fps_den;
    std::optional<double> in_marker_secs;
    std::optional<double> out_marker_secs;
    std::vector<std::string> tags;
    std::optional<float> download_progress;
    bool proxying = false;
    std::optional<std::vector<float>> waveform_peaks;
    bool available = true;
    double volume_scale = 1.0;
    bool loop_mode = false;
    bool stale = false;

    bool operator==(const MediaItem&) const = default;
};

struct Scene {
    std::string id;
    std::string name;
    std::vector<std::string> media_ids;
    std::uint8_t grid_cols = 8;
    std::uint8_t grid_rows = 4;

    bool operator==(const Scene&) const = default;
};

enum class EndpointFilter : std::uint8_t { Both = 0, VideoOnly = 1, AudioOnly = 2 };

// "both", "video_only", "audio_only"
const char* endpoint_filter_name(EndpointFilter filter);

struct Endpoint {
    std::string id;
    std::string name;
    std::string url;
    std::string body;
    EndpointFilter filter = EndpointFilter::Both;

    bool operator==(const Endpoint&) const = default;
};

struct Settings {
    std::string announce_name;
    std::string download_path;
    std::string proxy_media_path;
    std::string thumbnail_cache_path;
    std::uint16_t api_port = 7878;
    std::string proxy_encoder = "libx264";
    std::uint32_t output_width = 1920;
    std::uint32_t output_height = 1080;
    std::string qzm_video_codec = "raw";
    std::uint32_t qzm_bitrate_kbps = 8000;
    std::uint32_t qzm_gop_size = 30;
    std::uint8_t qzm_fec_n = 4;
    bool ndi_enabled = false;
    bool warn_jobs_at_exit = true;

    bool operator==(const Settings&) const = default;
};

struct State {
    std::vector<MediaItem> media;
    std::vector<Scene> scenes;
    std::optional<std::string> active_scene_id;
    std::optional<Settings> settings;
    bool ndi_missing_warned = false;
    std::vector<Endpoint> endpoints;

    bool operator==(const State&) const = default;
};

// A random version-4 UUID in its 36-character lower-case text form (from getrandom); panics with
// "could not retrieve random bytes for uuid: {}" when the system cannot give random bytes.
std::string new_uuid_v4();

// A new clip as the add commands make it: a fresh id, empty tags, everything optional absent.
MediaItem new_media_item(std::string name, MediaKind kind, std::string source);
// A new scene with a fresh id, no clips and an 8 by 4 grid.
Scene new_scene(std::string name);

// The scene whose id equals active_scene_id, or null.
const Scene* find_active_scene(const State& state);
Scene* find_active_scene(State& state);

MediaItem* find_media(State& state, std::string_view id);
const MediaItem* find_media(const State& state, std::string_view id);
// The first scene with that id, or null.
Scene* find_scene(State& state, std::string_view id);

}  // namespace ruze::model
