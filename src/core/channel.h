// A bounded queue between threads: many senders, one receiver. A send waits while the queue is
// full, so memory for pending messages stays fixed; once either end closes it, a send hands its
// message back at once and the receiver gets what was queued before, then nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ruze::core {

template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Queues msg, waiting while the queue is full. Returns nothing when queued, or msg itself
    // when the channel is closed (before or while waiting).
    std::optional<T> send(T msg) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
        if (closed_) return std::optional<T>(std::move(msg));
        queue_.push_back(std::move(msg));
        lock.unlock();
        ready_.notify_one();
        return std::nullopt;
    }

    // Queues msg without keeping a command thread: when the queue is full and msg supersedes
    // (supersedes(msg) holds for it and for a queued message, as for a newer fire of the same
    // output), the oldest such queued message is dropped and msg goes to the back, after the
    // orders queued since; otherwise it waits for room at most bound. Hands msg back when closed
    // or still full at the bound.
    template <class Supersedes>
    std::optional<T> send_within(T msg, std::chrono::milliseconds bound, Supersedes supersedes) {
        std::unique_lock lock(mutex_);
        if (!closed_ && queue_.size() >= capacity_ && supersedes(msg)) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it)
                if (supersedes(*it)) {
                    queue_.erase(it);
                    break;
                }
        }
        if (!room_.wait_for(lock, bound, [&] { return closed_ || queue_.size() < capacity_; }) || closed_)
            return std::optional<T>(std::move(msg));
        queue_.push_back(std::move(msg));
        lock.unlock();
        ready_.notify_one();
        return std::nullopt;
    }

    // Queues msg when there is room now; otherwise (full or closed) hands it back.
    std::optional<T> try_send(T msg) {
        std::unique_lock lock(mutex_);
        if (closed_ || queue_.size() >= capacity_) return std::optional<T>(std::move(msg));
        queue_.push_back(std::move(msg));
        lock.unlock();
        ready_.notify_one();
        return std::nullopt;
    }

    // The oldest message when one is queued, without waiting.
    std::optional<T> try_receive() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }

    // Waits for a message until deadline (steady clock, so that a pacing thread can wait for its
    // next frame time and a command at once). Nothing at the deadline, or when the channel is
    // closed and empty; closed() tells the two apart.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
        return take(lock);
    }

    // Waits for a message; nothing only when the channel is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return take(lock);
    }

    // Closes the channel from either end: waiting senders get their messages back, a waiting
    // receiver wakes. Messages already queued stay receivable. Idempotent.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        room_.notify_all();
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    std::size_t capacity() const { return capacity_; }

private:
    // GCC 12 at -O2 takes the move of a message holding a disengaged std::optional of a vector
    // for a read of its uninitialised storage (a false -Wmaybe-uninitialized).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> out(std::move(queue_.front()));
        queue_.pop_front();
        lock.unlock();
        room_.notify_one();
        return out;
    }
#pragma GCC diagnostic pop

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable room_;   // a slot came free, or closed
    std::condition_variable ready_;  // a message arrived, or closed
    std::deque<T> queue_;
    bool closed_ = false;
};

// Closes a channel when the scope that receives from it ends, however it ends: the receiving
// task's way of saying that its end is gone.
template <class T>
class ClosesOnExit {
public:
    explicit ClosesOnExit(BoundedChannel<T>& channel) : channel_(channel) {}
    ~ClosesOnExit() { channel_.close(); }
    ClosesOnExit(const ClosesOnExit&) = delete;
    ClosesOnExit& operator=(const ClosesOnExit&) = delete;

private:
    BoundedChannel<T>& channel_;
};

}  // namespace ruze::core
