// The posts of the integrations (webhooks, titler updates) run here: a bounded queue and a few
// worker threads, so that receivers that are slow or never answer hold a worker each and nothing
// more. When the queue is full the oldest waiting post is dropped, with a counted warning.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruze::remote {

struct PostJob {
    std::function<void()> run;
    std::string drop_warning;  // logged, with the count of drops so far, when the job is dropped
};

class PostQueue {
public:
    explicit PostQueue(std::size_t workers = 4, std::size_t capacity = 256);
    // Drops what waits, cancels the posts in flight (see post_cancelled) and joins the workers.
    ~PostQueue();
    PostQueue(const PostQueue&) = delete;
    PostQueue& operator=(const PostQueue&) = delete;

    void post(PostJob job);
    // Queued once the delay has passed (a titler feed's next turn), then like post.
    void post_after(std::chrono::milliseconds delay, PostJob job);

    std::uint64_t dropped() const { return dropped_.load(); }
    std::size_t workers() const { return threads_.size(); }

    // True inside a job of a queue that is shutting down: a post in flight gives up.
    static bool post_cancelled();

private:
    void work();
    void push_ready(std::unique_lock<std::mutex>& lock, PostJob job);

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<PostJob> ready_;
    std::multimap<std::chrono::steady_clock::time_point, PostJob> later_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::vector<std::thread> threads_;
};

// The queue of every webhook and titler post of the process, made on first use; its workers end
// when the process exits.
PostQueue& integration_posts();

}  // namespace ruze::remote
