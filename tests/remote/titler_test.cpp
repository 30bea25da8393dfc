// The titler: announcements heard over multicast in a network namespace of the test's own, the
// feed's posts against a real HTTP sink on an injected clock, and the bounded post.
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_sink.h"
#include "platform/log.h"
#include "remote/titler.h"
#include "remote_test_util.h"

using namespace ruze;
using namespace std::chrono_literals;

namespace {

// Checks the titler in three parts: which datagrams name a receiver, what a feed posts and when,
// and a listener on real multicast. The feed runs on a virtual clock against an HTTP sink, so 45
// seconds of play pass without waiting. The listener test forks a child with a network of its own
// and learns the result from its exit code. The port here is raw JSON text, so a case can also
// pass a quoted, negative or fractional one.
std::string announcement(const std::string& port_json, const std::string& service = "stream-titler-receiver") {
    return R"({"service":")" + service + R"(","port":)" + port_json + "}";
}

TEST(TitlerAnnouncement, OnlyAWellFormedOneNamesAReceiver) {
    // JSON allows spaces after the object, so only the size sets these two apart: 300 bytes are
    // refused, while exactly 256 are accepted.
    const std::string padded = announcement("8080") + std::string(300 - announcement("8080").size(), ' ');
    const std::string at_limit = announcement("8080") + std::string(256 - announcement("8080").size(), ' ');
    struct Case {
        std::string datagram;
        std::optional<std::string> url;
    };
    // The address in the URL is the one passed beside the datagram, and only the port comes from
    // the JSON. The port must be an integer from 1 to 65535: 8080.0 is refused although its value
    // is whole. Further keys, another key order and white space around the object do no harm.
    const Case cases[] = {
        {announcement("8080"), "http://10.1.2.3:8080/metadata"},
        {R"({"port":1,"name":"x","service":"stream-titler-receiver"})", "http://10.1.2.3:1/metadata"},
        {announcement("65535"), "http://10.1.2.3:65535/metadata"},
        {at_limit, "http://10.1.2.3:8080/metadata"},
        {padded, std::nullopt},
        {announcement("0"), std::nullopt},
        {announcement("70000"), std::nullopt},
        {announcement("-1"), std::nullopt},
        {announcement("8080.5"), std::nullopt},
        {announcement("8080.0"), std::nullopt},
        {announcement("\"8080\""), std::nullopt},
        {announcement("8080", "stream-titler"), std::nullopt},
        {R"({"service":"stream-titler-receiver"})", std::nullopt},
        {R"(["stream-titler-receiver",8080])", std::nullopt},
        {"not json", std::nullopt},
        {announcement("8080") + std::string(1, '\0'), std::nullopt},  // one JSON text, nothing after it
        {announcement("8080") + std::string(1, '\0') + "junk", std::nullopt},
        {announcement("8080") + " {}", std::nullopt},
        {"\n " + announcement("8080") + "\r\n", "http://10.1.2.3:8080/metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        EXPECT_EQ(remote::parse_titler_announcement(c.datagram, "10.1.2.3"), c.url);
    }
}

TEST(TitlerUpdate, CompactBodyInItsKeyOrder) {
    EXPECT_EQ(remote::titler_update_body("Main/dorv-ruze", "A \"b\"", 40.0, 45.25),
              R"({"duration_sec":45.25,"position_sec":40.0,"sender_id":"Main/dorv-ruze","title":"A \"b\""})");
    // A whole number keeps its ".0", and NaN, for which JSON has no number, becomes null.
    EXPECT_EQ(remote::titler_number(0.0), "0.0");
    EXPECT_EQ(remote::titler_number(0.1), "0.1");
    EXPECT_EQ(remote::titler_number(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(remote::titler_number(std::nan("")), "null");
}

// A clock that runs ahead by each sleep at once; on_sleep sees the count of sleeps so far.
struct VirtualClock {
    // Starts at the real time but moves only through sleep, so the posting times do not depend on
    // how fast the test runs.
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
    int sleeps = 0;
    std::function<void(int)> on_sleep = [](int) {};
    remote::FeedClock clock() {
        remote::FeedClock c;
        // Both functions refer to this object, so it must outlive the FeedClock it hands out.
        c.now = [this] { return t; };
        c.sleep = [this](std::chrono::milliseconds d) {
            t += d;
            // Runs after the time has moved on, so whatever the hook changes is in place when the
            // feed wakes.
            on_sleep(++sleeps);
        };
        return c;
    }
};

struct Post {
    std::string title;
    double position;
    double duration;
};

// Checks method, target and content type of each request on the way. A body without one of the
// three keys throws and fails the test.
std::vector<Post> posts_of(test::HttpSink& sink) {
    std::vector<Post> out;
    for (const auto& r : sink.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/metadata");
        EXPECT_EQ(r.header("content-type"), "application/json");
        const auto j = nlohmann::json::parse(r.body);
        out.push_back({j.at("title"), j.at("position_sec"), j.at("duration_sec")});
    }
    return out;
}

core::TitlerFeed feed_for(const test::HttpSink& sink, VirtualClock& vc, double start, double duration, double end,
                          std::shared_ptr<std::atomic<std::uint64_t>> gen) {
    core::TitlerFeed f;
    f.titler_url = sink.url("/metadata");
    f.sender_id = "Main/dorv-ruze";
    f.title = "Long clip";
    // Play time counts from this moment, so the feed must be made before its clock starts running.
    f.started = vc.t;
    f.play_generation = gen;
    // A copy of the counter as it is now. The feed is current only while the two are equal.
    f.generation = gen->load();
    f.start_secs = start;
    f.duration_secs = duration;
    // May be negative: a start at 30 with the end at 20 gives -10.
    f.remaining_secs = end - start;
    return f;
}

TEST(TitlerFeed, PostsEveryTwoSecondsThenTheFinalUpdate) {
    struct Case {
        double start, end;
        std::vector<double> positions;  // the final update follows them
    };
    std::vector<double> from_zero;
    // Positions 0, 2 and so on up to 44, which are 23 posts. The next would be 46, beyond the end
    // at 45.
    for (int s = 0; s <= 44; s += 2) from_zero.push_back(s);
    // A start at 40 posts at 40, 42 and 44; a start at 44.5 posts once, as 46.5 is past the end. A
    // start beyond the out marker still posts its position once before the final update.
    const Case cases[] = {
        {0.0, 45.0, from_zero},
        {40.0, 45.0, {40.0, 42.0, 44.0}},
        {44.5, 45.0, {44.5}},
        {30.0, 20.0, {30.0}},  // started beyond its out marker
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        test::HttpSink sink;
        VirtualClock vc;
        auto gen = std::make_shared<std::atomic<std::uint64_t>>(7);
        remote::run_titler_feed(feed_for(sink, vc, c.start, 45.0, c.end, gen), vc.clock());
        const auto posts = posts_of(sink);
        // One more than the positions, for the final update with its empty title and zeros.
        ASSERT_EQ(posts.size(), c.positions.size() + 1);
        for (std::size_t i = 0; i < c.positions.size(); ++i) {
            EXPECT_EQ(posts[i].title, "Long clip");
            EXPECT_DOUBLE_EQ(posts[i].position, c.positions[i]);
            EXPECT_DOUBLE_EQ(posts[i].duration, 45.0);
        }
        EXPECT_EQ(posts.back().title, "");
        EXPECT_EQ(posts.back().position, 0.0);
        EXPECT_EQ(posts.back().duration, 0.0);
    }
}

TEST(TitlerFeed, ANewGenerationEndsTheFeedWithoutAFinalUpdate) {
    test::HttpSink sink;
    VirtualClock vc;
    auto gen = std::make_shared<std::atomic<std::uint64_t>>(0);
    vc.on_sleep = [&](int n) {
        // The feed posts at 0.0, sleeps, posts at 2.0 and sleeps again. During that second sleep
        // the counter goes from 0 to 1, so the feed ends after two posts.
        if (n == 2) gen->fetch_add(1);  // another play started
    };
    remote::run_titler_feed(feed_for(sink, vc, 0.0, 45.0, 45.0, gen), vc.clock());
    const auto posts = posts_of(sink);
    ASSERT_EQ(posts.size(), 2u);
    // The last post is still an ordinary one: a final update here would blank the title of the
    // play that took over.
    EXPECT_EQ(posts[1].title, "Long clip");
    EXPECT_DOUBLE_EQ(posts[1].position, 2.0);
}

TEST(TitlerFeed, AStuckReceiverHoldsAPostForFiveSecondsAtMost) {
    // Static, because the log stays open in this folder after the test has returned.
    static test::TempDir dir;
    const std::string log_path = dir.path() + "/titler.log";
    platform::log::open_file(log_path);
    test::HttpSink stuck(0);
    const auto t0 = std::chrono::steady_clock::now();
    remote::post_titler_final(stuck.url("/metadata"), "Main/dorv-ruze");
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower limit shows that the post really waited for an answer, and lies slightly under
    // five seconds to allow for timer rounding. The upper one is wide so that a slow machine does
    // not fail.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 30s);  // it gave up rather than waiting on
    EXPECT_NE(test::read_log_from(log_path).find("titler: POST " + stuck.url("/metadata") + " failed: "),
              std::string::npos);
}

// In a network namespace: loopback up with multicast and a route for the group range.
bool setup_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    // Setting the flags replaces the whole set, so the current ones are read first and these are
    // added.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return false;
    rtentry rt{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
    dst->sin_family = mask->sin_family = AF_INET;
    ::inet_pton(AF_INET, "224.0.0.0", &dst->sin_addr);
    ::inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
    rt.rt_flags = RTF_UP;
    // rt_dev is a pointer to writable characters, so a string literal will not do.
    char dev[] = "lo";
    rt.rt_dev = dev;
    const bool ok = ::ioctl(fd, SIOCADDRT, &rt) == 0;
    ::close(fd);
    return ok;
}

// Exit codes of the child. Those after kSetup count up from 10, so kBadAccepted is 11 and
// kListenerEnded is 14; a failed test shows the number.
enum Code { kOk = 0, kSkip = 77, kSetup = 10, kBadAccepted, kGoodMissed, kNotReplaced, kListenerEnded };

std::optional<std::string> url_of(core::Locked<std::optional<std::string>>& slot) {
    // The listener thread may replace the string at any moment, so it is copied under the lock.
    std::lock_guard lock(slot.mutex);
    return slot.value;
}

// Polls every 10 ms, and returns false if the wanted URL has not shown up by the limit.
bool wait_url(core::Locked<std::optional<std::string>>& slot, const std::string& want,
              std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (url_of(slot) == want) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int listener_child() {
    // Must come before any socket or thread is made: sockets stay in the namespace they were
    // created in, and a new thread inherits that of its creator. Where the system does not permit
    // it, the test is skipped.
    if (::unshare(CLONE_NEWNET) != 0) return kSkip;
    if (!setup_loopback()) return kSetup;
    auto slot = std::make_shared<core::Locked<std::optional<std::string>>>();
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    // The thread refers to local variables, so it is joined before this function returns.
    std::thread listener([&] {
        remote::run_titler_listener(slot, remote::kTitlerPort, stop);
        ended = true;
    });
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr lo{};
    ::inet_pton(AF_INET, "127.0.0.1", &lo);
    ::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(remote::kTitlerPort);
    ::inet_pton(AF_INET, remote::kTitlerGroup, &group.sin_addr);
    auto send = [&](const std::string& d) {
        ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    };
    // The listener has joined the group once it hears an announcement: until then, say it again.
    int code = kGoodMissed;
    // A datagram sent before the listener has joined is lost. Up to 600 attempts of 100 ms give it
    // about a minute.
    for (int i = 0; i < 600 && code != kOk; ++i) {
        send(announcement("7070"));
        if (wait_url(*slot, "http://127.0.0.1:7070/metadata", 100ms)) code = kOk;
    }
    if (code == kOk) {
        for (const std::string& bad :
             {announcement("8080") + std::string(300, ' '), announcement("0"), announcement("70000"),
              announcement("8080.5"), announcement("\"8080\""), announcement("8080", "other"), std::string("text")})
            send(bad);
        // There is no event to wait for when a datagram is ignored, so the listener gets a fixed
        // time to work through the bad ones.
        std::this_thread::sleep_for(300ms);
        // Asked first, because a listener that had ended would also leave the URL unchanged and
        // seem to have ignored them.
        if (ended) code = kListenerEnded;
        else if (url_of(*slot) != "http://127.0.0.1:7070/metadata") code = kBadAccepted;
    }
    if (code == kOk) {
        // Sent twice, as a receiver that repeats itself would do; the repetition must not disturb
        // the result.
        send(announcement("8080"));
        send(announcement("8080"));
        if (!wait_url(*slot, "http://127.0.0.1:8080/metadata")) code = kGoodMissed;
    }
    if (code == kOk) {
        // A bad announcement directly before a good one must not keep 9090 from replacing 8080.
        send(announcement("70000"));
        send(announcement("9090"));
        if (!wait_url(*slot, "http://127.0.0.1:9090/metadata")) code = kNotReplaced;
    }
    // The flag has to be set before the join, which would otherwise wait for a listener that has
    // no reason to end.
    stop = true;
    listener.join();
    ::close(tx);
    return code;
}

TEST(TitlerListener, HearsAnnouncementsOnLoopbackMulticastAndIgnoresBadOnes) {
    // The namespace is changed in a child process, so the other tests keep the normal network.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit leaves at once, so the child neither runs the remaining tests nor prints a second
    // report or runs exit handlers.
    if (pid == 0) ::_exit(listener_child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code to read, and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), kOk);
}

}  // namespace
