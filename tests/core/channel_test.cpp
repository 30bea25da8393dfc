#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"

using namespace std::chrono_literals;
using ruze::core::BoundedChannel;

namespace {

TEST(BoundedChannel, ASendWaitsWhileFullAndGoesOnWhenASlotFrees) {
    BoundedChannel<int> ch(2);
    EXPECT_FALSE(ch.send(1));
    EXPECT_FALSE(ch.send(2));
    EXPECT_EQ(ch.try_send(3), 3);  // full: handed back without waiting

    std::atomic<bool> queued{false};
    std::thread sender([&] {
        EXPECT_FALSE(ch.send(3));
        queued = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(queued);
    EXPECT_EQ(ch.try_receive(), 1);
    sender.join();
    EXPECT_TRUE(queued);
    EXPECT_EQ(ch.try_receive(), 2);
    EXPECT_EQ(ch.try_receive(), 3);
    EXPECT_EQ(ch.try_receive(), std::nullopt);
}

TEST(BoundedChannel, ClosingHandsMessagesBackAndKeepsWhatWasQueued) {
    BoundedChannel<std::string> ch(1);
    EXPECT_FALSE(ch.send("queued"));
    auto waiting = std::async(std::launch::async, [&] { return ch.send("waiting"); });
    std::this_thread::sleep_for(20ms);
    ch.close();
    EXPECT_EQ(waiting.get(), "waiting");       // the sender that waited gets its message back
    EXPECT_EQ(ch.send("late"), "late");        // and so does every later one
    EXPECT_EQ(ch.receive(), "queued");         // queued before the close: still delivered
    EXPECT_EQ(ch.receive(), std::nullopt);     // closed and empty: no wait
    EXPECT_TRUE(ch.closed());
}

TEST(BoundedChannel, ReceiveUntilADeadline) {
    BoundedChannel<int> ch(4);
    const auto past = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(ch.receive_until(past), std::nullopt);
    EXPECT_FALSE(ch.closed());  // a timeout, not the end

    EXPECT_FALSE(ch.send(7));
    EXPECT_EQ(ch.receive_until(past), 7);  // a queued message comes even after the deadline

    // A message that arrives while the receiver waits wakes it before the deadline.
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        ch.send(8);
    });
    EXPECT_EQ(ch.receive_until(std::chrono::steady_clock::now() + 60s), 8);
    later.join();

    // Closing wakes a waiting receiver at once.
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        ch.close();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ch.receive_until(start + 60s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(ch.closed());
    closer.join();
}

TEST(BoundedChannel, ManySendersEveryMessageArrivesOnce) {
    BoundedChannel<int> ch(8);
    constexpr int kSenders = 4, kEach = 500;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) ch.send(s * kEach + i);
        });
    std::vector<int> seen(kSenders * kEach, 0);
    std::vector<int> last(kSenders, -1);
    for (int n = 0; n < kSenders * kEach; ++n) {
        auto v = ch.receive();
        ASSERT_TRUE(v);
        ++seen[*v];
        EXPECT_GT(*v % kEach, last[*v / kEach]);  // each sender's messages keep their order
        last[*v / kEach] = *v % kEach;
        EXPECT_LE(ch.size(), ch.capacity());
    }
    for (auto& t : senders) t.join();
    for (int c : seen) EXPECT_EQ(c, 1);
}

}  // namespace

namespace {

// Negative numbers stand for fires: a newer one may take an older one's place.
bool is_fire(int v) { return v < 0; }

std::vector<int> drain(BoundedChannel<int>& ch) {
    std::vector<int> out;
    while (auto v = ch.try_receive()) out.push_back(*v);
    return out;
}

TEST(BoundedChannelSendWithin, TheLatestFireWinsAndOtherOrdersWaitOnlyTheirBound) {
    // Full with an older fire among other orders: the new fire goes at once (a long bound would
    // hand it back only after waiting), the older fire is gone, the rest keep their order.
    BoundedChannel<int> ch(4);
    for (int v : {1, -1, 2, 3}) ASSERT_FALSE(ch.send(v));
    EXPECT_FALSE(ch.send_within(-2, 30s, is_fire));
    EXPECT_EQ(drain(ch), (std::vector<int>{1, 2, 3, -2}));

    // Full without a fire: a fire and an order alike are handed back at the bound.
    for (int v : {1, 2, 3, 4}) ASSERT_FALSE(ch.send(v));
    EXPECT_EQ(ch.send_within(-3, 0ms, is_fire), -3);
    EXPECT_EQ(ch.send_within(5, 20ms, is_fire), 5);
    EXPECT_EQ(drain(ch), (std::vector<int>{1, 2, 3, 4}));

    // An order waiting within its bound goes in as soon as a slot frees, at the back.
    for (int v : {1, 2, 3, 4}) ASSERT_FALSE(ch.send(v));
    auto waiting = std::async(std::launch::async, [&] { return ch.send_within(5, 30s, is_fire); });
    EXPECT_EQ(ch.receive(), 1);
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_EQ(drain(ch), (std::vector<int>{2, 3, 4, 5}));

    // Room: queued as is, a fire included, nothing replaced.
    ASSERT_FALSE(ch.send(-1));
    EXPECT_FALSE(ch.send_within(-2, 0ms, is_fire));
    EXPECT_EQ(drain(ch), (std::vector<int>{-1, -2}));

    // Closed: handed back at once, even with room.
    ch.close();
    EXPECT_EQ(ch.send_within(-4, 30s, is_fire), -4);
    EXPECT_EQ(ch.send_within(6, 30s, is_fire), 6);
}

}  // namespace
