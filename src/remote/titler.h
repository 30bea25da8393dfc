// The titler feed: a titler receiver announces itself by multicast; while a long clip plays its
// title and position are posted to the receiver heard last every 2 s, and a final update with an
// empty title clears it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_state.h"
#include "core/integrations.h"

namespace ruze::remote {

inline constexpr std::uint16_t kTitlerPort = 9877;
inline constexpr const char* kTitlerGroup = "239.255.77.42";

// The receiver's metadata URL from one announcement datagram, or none when it is not one: over
// 256 bytes, anything but one complete JSON text (a NUL or more after it), not an object,
// "service" not "stream-titler-receiver", "port" not an integer in 1..65535.
std::optional<std::string> parse_titler_announcement(std::string_view datagram, std::string_view sender_ip);

// Binds the announcement port, joins the group on every IPv4 interface and stores each accepted
// announcement's URL until stop is set (checked at least every 200 ms). Returns false, with the
// warning logged, when the socket cannot be set up.
bool run_titler_listener(const std::shared_ptr<core::Locked<std::optional<std::string>>>& titler_url,
                         std::uint16_t port, const std::atomic<bool>& stop);

// The compact update body: {"duration_sec":..,"position_sec":..,"sender_id":..,"title":..}
std::string titler_update_body(std::string_view sender_id, std::string_view title, double position,
                               double duration);
// Shortest text that reads back as the same double, with ".0" on whole numbers; null when not finite.
std::string titler_number(double v);

// One post, bounded to 5 s so that a receiver that never answers cannot hold its feed.
void post_titler_update(const std::string& url, const std::string& sender_id, const std::string& title,
                        double position, double duration);
void post_titler_final(const std::string& url, const std::string& sender_id);

// Time as the feed sees it; tests give one that runs ahead on every sleep.
struct FeedClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

inline constexpr std::chrono::seconds kTitlerFeedPeriod{2};

// One turn of a feed after its wait: nothing once the generation has moved on; the final update
// once the clip's remaining time has passed; else the position. False when the feed has ended.
bool titler_feed_turn(const core::TitlerFeed& feed, std::chrono::steady_clock::time_point now);

// The feed: a post at once, then a turn every 2 s until one ends it. Runs in the calling thread;
// the application's feeds run their turns on the integration post queue instead.
void run_titler_feed(const core::TitlerFeed& feed, const FeedClock& clock = {});

// The real titler and webhook calls, installed at start-up for the output and preview commands;
// every post goes through the integration post queue.
class RemoteIntegrations : public core::Integrations {
public:
    void start_titler_feed(core::TitlerFeed feed) override;
    void post_titler_final(std::string titler_url, std::string sender_id) override;
    void fire_webhooks(std::string event, std::string clip_id, std::shared_ptr<core::Library> library) override;
};

}  // namespace ruze::remote
