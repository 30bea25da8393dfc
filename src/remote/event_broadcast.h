// The broadcast channel of the event WebSocket: a fixed ring of texts, each subscription with its
// own read position. A send never waits for a reader; a reader that falls more than the ring's
// size behind learns that it lagged and is dropped by its owner.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ruze::remote {

class EventBroadcast : public std::enable_shared_from_this<EventBroadcast> {
public:
    class Subscription;
    enum class Next { Text, Empty, Lagged };

    static std::shared_ptr<EventBroadcast> create(std::size_t slots = 64);

    // Offers the text to every subscription that exists now. False when there is none: the text
    // is dropped and not kept for later subscribers.
    bool send(std::string text);

    // A subscription starting at the current end. wake is called (from the sender's thread,
    // outside the channel's lock) after each send; it must not block.
    std::shared_ptr<Subscription> subscribe(std::function<void()> wake);

    std::size_t subscribers() const;

private:
    explicit EventBroadcast(std::size_t slots) : slots_(slots) {}
    friend class Subscription;

    mutable std::mutex mutex_;
    std::size_t slots_;
    std::deque<std::string> ring_;  // texts first_seq_ .. next_seq_-1
    std::uint64_t first_seq_ = 0;
    std::uint64_t next_seq_ = 0;
    std::vector<Subscription*> subs_;
};

class EventBroadcast::Subscription {
public:
    Subscription(std::shared_ptr<EventBroadcast> channel, std::function<void()> wake, std::uint64_t pos)
        : channel_(std::move(channel)), wake_(std::move(wake)), pos_(pos) {}
    ~Subscription();
    // Takes the next unread text, or tells that none waits, or that texts were overwritten unread.
    Next next(std::string& out);

private:
    friend class EventBroadcast;
    std::shared_ptr<EventBroadcast> channel_;
    std::function<void()> wake_;
    std::uint64_t pos_;
};

}  // namespace ruze::remote
