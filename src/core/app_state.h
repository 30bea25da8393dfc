// The one record through which commands reach the running system. Never locked as a whole: each
// member that changes at run time carries its own lock. Lock order: library, then settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/records.h"

namespace ruze::core {

// A value behind a lock of its own.
template <class T>
struct Locked {
    std::mutex mutex;
    T value{};
};

// The preview player (libmpv). Stands in until the playback subsystem fills it.
struct PreviewPlayer {
    enum class PlayState { Stopped, Playing, Paused };
    void* mpv = nullptr;
    std::optional<std::string> current_file;
    double start_secs = 0.0;
    PlayState state = PlayState::Stopped;
};

// Command channel of the NDI worker; the output subsystem gives it its messages. Until then
// nothing is sent through it.
struct NdiCommandChannel {};

struct NdiHandle {
    std::shared_ptr<NdiCommandChannel> commands;
    std::shared_ptr<Locked<std::unordered_map<std::string, bool>>> loop_flags;
};

// Command channel of a link sender's task; the link sender subsystem gives it its messages.
struct QzmCommandChannel {};

struct QzmReconfig {
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t gop_size = 0;
    std::uint8_t codec = 0;  // 0 raw NV12, 1 H.264, 2 H.265
    std::uint8_t fec_n = 1;
};

struct QzmHandle {
    std::shared_ptr<QzmCommandChannel> commands;
    std::shared_ptr<Locked<std::optional<QzmReconfig>>> pending_reconfig;
    // Clip id -> loop flag, consulted by the sender when a clip reaches its end; set_loop_mode
    // writes it (null until the sender exists: then nothing is written).
    std::shared_ptr<Locked<std::unordered_map<std::string, bool>>> loop_flags;
};

// Remote clients of the HTTP API (addresses in their canonical text form).
struct ClientAccess {
    std::vector<std::string> pending;
    std::set<std::string> allowed;
    std::set<std::string> denied;
};

struct Library {
    std::mutex mutex;
    State state;
};

using SettingsSlot = Locked<Settings>;

struct AppState {
    std::shared_ptr<Library> library;
    std::shared_ptr<Locked<PreviewPlayer>> preview_player;
    NdiHandle ndi;
    QzmHandle qzm_program;
    QzmHandle qzm_audio;
    std::shared_ptr<SettingsSlot> live_settings;
    Locked<std::unordered_map<std::string, std::chrono::steady_clock::time_point>> refire_throttle;
    std::shared_ptr<Locked<std::unordered_map<std::string, double>>> clip_volumes;
    std::vector<std::string> proxy_encoders;  // fixed after start-up
    std::vector<std::string> qzm_codecs;      // fixed after start-up
    std::optional<std::string> qzm_codec_fallback;
    std::shared_ptr<Locked<std::optional<std::string>>> titler_url;
    std::shared_ptr<std::atomic<std::uint64_t>> play_generation;
    std::shared_ptr<Locked<std::optional<std::string>>> titler_clip;
    std::shared_ptr<Locked<ClientAccess>> client_access;
    std::uintptr_t main_window_handle = 0;
};

}  // namespace ruze::core
