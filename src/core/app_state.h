// The one record through which commands reach the running system. Never locked as a whole: each
// member that changes at run time carries its own lock. Lock order: library, then settings; a
// table's plain lock may be taken inside the library lock, never the other way round.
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

#include "core/coalesced_saves.h"
#include "core/library.h"
#include "core/task_end.h"
#include "model/records.h"

// Defined by the subsystems that own them; the state only holds them.
namespace ruze {
namespace playback {
class PreviewPlayer;
struct PreviewFrameSlot;
}  // namespace playback
namespace output {
class NdiCommandChannel;
class NdiOutputState;
}  // namespace output
namespace qzm_sender {
class QzmCommandChannel;
class QzmLink;
}  // namespace qzm_sender
}  // namespace ruze

namespace ruze::core {

class OnAir;

// A value behind a lock of its own.
template <class T>
struct Locked {
    std::mutex mutex;
    T value{};
};

// Live loop flags of one output: clip id -> loop flag. set_loop_mode writes a clip's flag, a new
// play of the clip removes it, the output looks the clip up when it reaches its end.
using LoopFlags = Locked<std::unordered_map<std::string, bool>>;

// Live clip volumes: clip id -> volume factor 0..1, read by every mixer while it mixes.
struct ClipVolumes : Locked<std::unordered_map<std::string, double>> {
    // Under the same lock: the stamp of the call that wrote each entry.
    std::unordered_map<std::string, CallOrder> orders;
};

// Sets a clip's live volume unless a later call has set it already (a fire writes the library's
// value with the stamp of the call that stored it there).
inline void set_live_volume(ClipVolumes& table, const std::string& id, double volume, CallOrder order) {
    std::lock_guard lock(table.mutex);
    auto [it, fresh] = table.orders.try_emplace(id, order);
    if (!fresh && it->second > order) return;
    it->second = order;
    table.value[id] = volume;
}

struct NdiHandle {
    // Orders to the NDI worker (capacity 8); null only in records built by tests.
    std::shared_ptr<output::NdiCommandChannel> commands;
    std::shared_ptr<LoopFlags> loop_flags;
    // Whether the NDI source is up, and the worker's lifetime; null in records built by tests.
    std::shared_ptr<output::NdiOutputState> state;
};

// The link settings that the next reconfiguration of the program sender applies.
struct QzmReconfig {
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t gop_size = 0;
    std::uint8_t codec = 0;  // 0 raw NV12, 1 H.264, 2 H.265
    std::uint8_t fec_n = 1;
};

struct QzmHandle {
    // Orders to the sender task (capacity 8); null only in records built by tests.
    std::shared_ptr<qzm_sender::QzmCommandChannel> commands;
    // The sender in use; the task replaces it (raw fallback, reconfiguration), the status
    // commands read through it.
    std::shared_ptr<Locked<std::shared_ptr<qzm_sender::QzmLink>>> sender_slot;
    // Written by update_settings just before it sends Reconfigure; the sender task empties it.
    std::shared_ptr<Locked<std::optional<QzmReconfig>>> pending_reconfig;
    // The encoder that the program sender settled on, for the stream information.
    std::shared_ptr<Locked<std::optional<std::string>>> detected_encoder;
    // The latest program picture, reduced, for "/preview/frame".
    std::shared_ptr<playback::PreviewFrameSlot> preview;
    // Null until the sender exists: then set_loop_mode writes nothing.
    std::shared_ptr<LoopFlags> loop_flags;
    // Set when the sender task, and when its receiver-text task, has ended; null in records
    // built by tests.
    std::shared_ptr<TaskEnd> task_end;
    std::shared_ptr<TaskEnd> texts_end;
};

// Remote clients of the HTTP API (addresses in their canonical text form).
struct ClientAccess {
    std::vector<std::string> pending;
    std::set<std::string> allowed;
    std::set<std::string> denied;
};

using SettingsSlot = Locked<model::Settings>;

// The clips' records as the page's last full reload received them: a hash of each record's text,
// by a hash of its id. The next reload sends only the records that differ, so that a library of
// 50,000 clips is not parsed again by the page after every addition.
struct SentRecords {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::unordered_map<std::uint64_t, std::uint64_t>> hashes;
};

struct AppState {
    std::shared_ptr<Library> library;
    std::shared_ptr<playback::PreviewPlayer> preview_player;  // its own lock inside; null without a player
    NdiHandle ndi;
    QzmHandle qzm_program;
    QzmHandle qzm_audio;
    std::shared_ptr<SettingsSlot> live_settings;
    Locked<std::unordered_map<std::string, std::chrono::steady_clock::time_point>> refire_throttle;
    std::shared_ptr<ClipVolumes> clip_volumes;
    // Library saves of the commands a gesture sends many times a second (a volume drag), made
    // on a worker of their own; null in records built by tests, whose commands then save at once.
    std::shared_ptr<CoalescedSaves> library_saves;
    // The volumes file's writes, coalesced the same way (at most one per kVolumeFileInterval) on a
    // worker that never waits for a library save, so a volume is on disk within 250 ms however long
    // those take; null in records built by
    // tests, whose volumes reach the volumes file with the library's saves.
    std::shared_ptr<CoalescedSaves> volume_saves;
    std::vector<std::string> proxy_encoders;  // fixed after start-up
    std::vector<std::string> qzm_codecs;      // fixed after start-up
    std::optional<std::string> qzm_codec_fallback;
    std::shared_ptr<Locked<std::optional<std::string>>> titler_url;
    std::shared_ptr<std::atomic<std::uint64_t>> play_generation;
    std::shared_ptr<Locked<std::optional<std::string>>> titler_clip;
    std::shared_ptr<Locked<ClientAccess>> client_access;
    // What the outputs were last ordered to play (core/on_air.h); null in records built by tests.
    std::shared_ptr<OnAir> on_air;
    std::uintptr_t main_window_handle = 0;
    // The remote-control server, when it listens; it stops when the state goes.
    std::shared_ptr<void> api_server;
    std::shared_ptr<Locked<SentRecords>> sent_records = std::make_shared<Locked<SentRecords>>();
};

}  // namespace ruze::core
