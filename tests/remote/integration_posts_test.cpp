// The integrations' posts on their bounded queue: the oldest waiting post dropped with a counted
// warning, delayed turns, and receivers that accept and never answer costing the process a few
// workers' worth of threads and descriptors, however many posts are asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/log.h"
#include "remote/post_queue.h"
#include "remote/titler.h"
#include "remote/webhooks.h"
#include "http_sink.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

using namespace std::chrono_literals;

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(PostQueue, DropsTheOldestWaitingJobAndCountsIt) {
    TempDir dir;
    const std::string log_path = dir.path() + "/posts.log";
    ASSERT_EQ(platform::log::open_file(log_path), "");
    std::vector<int> ran;
    std::mutex m;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    {
        remote::PostQueue q(1, 2);
        q.post({[&, released] {
                    busy.set_value();
                    released.wait();
                },
                "first dropped"});
        busy.get_future().wait();  // the one worker is held
        for (int i = 1; i <= 4; ++i)
            q.post({[&, i] {
                        std::lock_guard lock(m);
                        ran.push_back(i);
                    },
                    "job " + std::to_string(i) + " dropped"});
        EXPECT_EQ(q.dropped(), 2u);
        // A delayed job waits its time, then joins the queue like any other.
        std::promise<std::chrono::steady_clock::time_point> later;
        const auto asked = std::chrono::steady_clock::now();
        q.post_after(150ms, {[&] { later.set_value(std::chrono::steady_clock::now()); }, "late dropped"});
        release.set_value();
        EXPECT_GE(later.get_future().get() - asked, 150ms);
    }
    EXPECT_EQ(ran, (std::vector<int>{3, 4}));
    const std::string log = read_log_from(log_path);
    EXPECT_NE(log.find("job 1 dropped (1 dropped in all)"), std::string::npos) << log;
    EXPECT_NE(log.find("job 2 dropped (2 dropped in all)"), std::string::npos) << log;
}

// A receiver that completes every TCP handshake in the kernel and never reads or answers.
struct StalledSink {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    StalledSink() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4096);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~StalledSink() { ::close(fd); }  // resets what waits, so stuck posts end at once
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(IntegrationPosts, ReceiversThatNeverAnswerHoldOnlyTheWorkers) {
    TempDir data{true};
    const std::string log_path = data.path() + "/posts.log";
    ASSERT_EQ(platform::log::open_file(log_path), "");
    StalledSink titler, hooks;
    ApiFixture f;
    core::install_integrations(std::make_shared<remote::RemoteIntegrations>());
    model::MediaItem clip;
    clip.id = "c1";
    clip.name = "Long";
    clip.local_path = "/nonexistent/long.mp4";
    f.state().media = {clip};
    model::Endpoint ep;
    ep.name = "stalled";
    ep.url = hooks.url("/hook");
    f.state().endpoints = {ep};
    f.api.titler_url->value = titler.url("/metadata");
    remote::set_current_clip("c1");

    remote::PostQueue& posts = remote::integration_posts();  // its workers belong to the baseline
    const std::size_t threads_before = count_entries("/proc/self/task");
    const std::size_t fds_before = count_entries("/proc/self/fd");

    // 600 pauses, each a final titler update and a "pause" webhook, on one kept-alive connection.
    int fd = connect_loopback(f.port());
    std::string left;
    std::size_t threads_max = 0, fds_max = 0;
    for (int i = 0; i < 600; ++i) {
        send_all(fd, "GET /pause HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_EQ(read_reply(fd, false, &left).body, R"({"ok":true})");
        // The outputs' queues are bounded and nothing here plays: empty them as a worker would.
        while (f.api.ndi.commands->try_receive()) {
        }
        for (core::QzmHandle* q : {&f.api.qzm_program, &f.api.qzm_audio})
            while (q->commands->try_receive()) {
            }
        if (i % 50 == 0) {
            threads_max = std::max(threads_max, count_entries("/proc/self/task"));
            fds_max = std::max(fds_max, count_entries("/proc/self/fd"));
        }
    }
    ::close(fd);
    threads_max = std::max(threads_max, count_entries("/proc/self/task"));
    fds_max = std::max(fds_max, count_entries("/proc/self/fd"));

    EXPECT_LE(threads_max, threads_before + 2) << "threads grew with the posts";
    // Each worker holds at most one connection to a receiver (and libcurl a descriptor or two).
    EXPECT_LE(fds_max, fds_before + 3 * posts.workers() + 4) << "descriptors grew with the posts";
    // 1,200 posts against four workers stuck for seconds each: all but the 256 that wait, the four
    // in flight and those that gave up before them were dropped. A post gives up after 5 s and
    // logs it before its worker takes the next one; a slow machine may take that long to ask.
    const std::uint64_t dropped = posts.dropped();
    const std::string logged = read_log_from(log_path);
    std::size_t gave_up = 0;
    for (auto at = logged.find(" failed: "); at != std::string::npos; at = logged.find(" failed: ", at + 1)) ++gave_up;
    EXPECT_GE(dropped + gave_up, 1200u - 256u - posts.workers()) << gave_up << " gave up";
    remote::clear_current_clip();
    core::install_integrations(nullptr);
}

}  // namespace
}  // namespace ruze::test
