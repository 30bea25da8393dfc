// The titler feed: the title and position of a long clip, posted to a titler found on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ruze::remote {

struct TitlerFeed {
    std::string url;
    std::string sender_id;
    std::string title;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::atomic<std::uint64_t>> play_generation;
    std::uint64_t generation = 0;  // the feed runs while play_generation still holds it
    double start_secs = 0.0;
    double duration_secs = 0.0;
    double remaining_secs = 0.0;
};

// Starts the feed as a detached task.
void start_titler_feed_task(TitlerFeed feed);
// Sends the clearing message as a detached task.
void start_post_titler_final(std::string url, std::string sender_id);

}  // namespace ruze::remote
