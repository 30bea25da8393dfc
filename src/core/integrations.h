// The titler and webhook calls that the output and playback commands make. The remote-control
// subsystem implements them and installs its implementation at start-up; until then (and in
// programs that never install one) every call does nothing. This keeps the outputs from linking
// the remote-control library, which links them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace ruze::core {

struct Library;

// What a titler feed needs: it posts the clip's position every 2 s until play_generation no
// longer holds generation, or until remaining_secs have passed.
struct TitlerFeed {
    std::string titler_url;
    std::string sender_id;  // titler_sender_id(announce_name)
    std::string title;      // the clip's name
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::atomic<std::uint64_t>> play_generation;
    double start_secs = 0.0;
    double duration_secs = 0.0;
    double remaining_secs = 0.0;
    std::uint64_t generation = 0;
};

// "{announce_name}/dorv-ruze"
inline std::string titler_sender_id(std::string_view announce_name) {
    return std::string(announce_name) + "/dorv-ruze";
}

// Each call starts its work and returns at once; nothing waits for it, and its failures are the
// implementation's to log.
class Integrations {
public:
    virtual ~Integrations() = default;
    // Starts a titler feed for a fired clip.
    virtual void start_titler_feed(TitlerFeed feed) { (void)feed; }
    // Posts the titler's clearing update (empty title, position 0, duration 0).
    virtual void post_titler_final(std::string titler_url, std::string sender_id) {
        (void)titler_url;
        (void)sender_id;
    }
    // Fires the webhooks of the clip whose filter matches, with the event word ("start",
    // "pause", "stop" or "end").
    virtual void fire_webhooks(std::string event, std::string clip_id, std::shared_ptr<Library> library) {
        (void)event;
        (void)clip_id;
        (void)library;
    }
};

namespace detail {
struct InstalledIntegrations {
    std::mutex mutex;
    std::shared_ptr<Integrations> current = std::make_shared<Integrations>();
};
inline InstalledIntegrations& installed_integrations() {
    static InstalledIntegrations* slot = new InstalledIntegrations;  // outlives every caller
    return *slot;
}
}  // namespace detail

// Replaces the process-wide implementation; null puts back the one that does nothing.
inline void install_integrations(std::shared_ptr<Integrations> impl) {
    auto& slot = detail::installed_integrations();
    std::lock_guard lock(slot.mutex);
    slot.current = impl ? std::move(impl) : std::make_shared<Integrations>();
}

// The implementation in place; callers keep the returned handle for the call only.
inline std::shared_ptr<Integrations> integrations() {
    auto& slot = detail::installed_integrations();
    std::lock_guard lock(slot.mutex);
    return slot.current;
}

}  // namespace ruze::core
