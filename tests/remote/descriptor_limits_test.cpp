// The API server when descriptors run short: the soft limit raised at start, downloads counted
// against the connection limit, and a failing accept that waits instead of spinning. Its own
// program, because it lowers the process's descriptor limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>

#include "remote/api_server.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(DescriptorLimits, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit low = lim;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(remote::raise_open_file_limit(), static_cast<std::uint64_t>(lim.rlim_max));
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(low.rlim_cur, lim.rlim_max);
}

TEST(DescriptorLimits, DownloadsCountAgainstTheConnectionLimit) {
    TempDir dir;
    const std::string file = dir.path() + "/big.mp4";
    {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);  // far more than the socket buffers hold
        ::close(fd);
    }
    remote::ServerLimits limits;
    limits.max_connections = 5;
    ApiFixture f(limits);
    model::MediaItem m;
    m.id = "big";
    m.local_path = file;
    f.state().media = {m};
    const std::string request = "GET /files" + file + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    // Two downloads whose clients never read: two connections and two files, four of five.
    std::vector<int> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(connect_loopback(f.port()));
        send_all(stalled.back(), request);
        std::string left;
        ASSERT_EQ(read_reply(stalled.back(), true, &left).status, 200);
    }
    // A third connection is still served, but its download would pass the limit.
    Reply busy = exchange(f.port(), request);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("connection"), "close");
    // Once the refused one has gone (its answer can arrive before the server lets it go), a
    // plain request still fits.
    EXPECT_TRUE(wait_until([&] { return f.server->http_connections() == 2; }));
    EXPECT_EQ(get(f.port(), "/list/scene").status, 200);

    // A stalled download that ends gives its share back.
    ::close(stalled[0]);
    EXPECT_TRUE(wait_until([&] { return f.server->http_connections() == 1; }));
    int fd = connect_loopback(f.port());
    send_all(fd, request);
    std::string left;
    EXPECT_EQ(read_reply(fd, true, &left).status, 200);
    ::close(fd);
    ::close(stalled[1]);
}

TEST(DescriptorLimits, AFailingAcceptWaitsAndRecovers) {
    ApiFixture f;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    {
        rlimit low = saved;
        std::size_t open_now = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)e;
            ++open_now;
        }
        low.rlim_cur = open_now + 16;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    }
    // One descriptor left, and the client takes it: the server cannot accept this connection.
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    const int client = connect_loopback(f.port());
    ASSERT_TRUE(wait_until([&] { return f.server->accept_failures() > 0; }));
    const std::uint64_t first = f.server->accept_failures();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Retrying every 100 ms gives about ten more in a second; retrying at once, many thousands.
    EXPECT_LE(f.server->accept_failures() - first, 15u);

    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    send_all(client, "GET /list/scene HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, R"({"scenes":[]})");
    ::close(client);
}

}  // namespace
}  // namespace ruze::test
