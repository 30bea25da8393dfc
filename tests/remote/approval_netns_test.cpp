// Approval of a client that really is on another machine: the server runs in a network namespace
// of this test, the client in a second one joined to it by a veth pair, so the server sees the
// peer 10.77.0.2 and never loopback. Nothing outside the two namespaces is touched. Also the
// names the Host check takes from the machine itself, in a child with its own host name and
// hosts file.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "remote/api_server.h"
#include "remote/client_access.h"
#include "remote/remote_commands.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

std::string ns_id(pid_t pid) {
    char buf[128] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The status code of one GET made from the peer's namespace.
int peer_get(pid_t peer, std::uint16_t port, const std::string& path) {
    const std::string cmd = "nsenter -t " + std::to_string(peer) + " -n curl -s -o /dev/null -m 5 -w '%{http_code}' "
                            "http://10.77.0.1:" + std::to_string(port) + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[16] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return n ? std::atoi(buf) : -1;
}

// Connections to the server made inside the peer's namespace from one of its addresses: a thread
// of our own joins that namespace for as long as it makes them; a socket stays in the namespace it
// was made in. A connection the server closes at once still counts: the kernel completes it.
std::vector<int> peer_connections(pid_t peer, std::uint16_t port, const std::string& from, int count) {
    std::vector<int> fds;
    std::thread([&] {
        const int ns = ::open(("/proc/" + std::to_string(peer) + "/ns/net").c_str(), O_RDONLY);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        ::inet_pton(AF_INET, "10.77.0.1", &dst.sin_addr);
        dst.sin_port = htons(port);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
                ::close(fd);
                continue;
            }
            fds.push_back(fd);
        }
    }).join();
    return fds;
}

class PeerNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // This thread, and the server sockets it makes, move to a namespace of their own.
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespaces here: " << std::strerror(errno);
        peer_ = ::fork();
        ASSERT_GE(peer_, 0);
        if (peer_ == 0) {
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        const std::string mine = ns_id(::getpid());
        for (int i = 0; i < 3000 && ns_id(peer_) == mine; ++i) ::usleep(10000);
        ASSERT_NE(ns_id(peer_), mine);
        const std::string p = std::to_string(peer_);
        ASSERT_TRUE(run("ip link set lo up"));
        ASSERT_TRUE(run("ip link add ruzeA type veth peer name ruzeB"));
        ASSERT_TRUE(run("ip link set ruzeB netns " + p));
        ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev ruzeA"));
        ASSERT_TRUE(run("ip link set ruzeA up"));
        ASSERT_TRUE(run("nsenter -t " + p + " -n ip addr add 10.77.0.2/24 dev ruzeB"));
        ASSERT_TRUE(run("nsenter -t " + p + " -n ip link set ruzeB up"));
    }
    void TearDown() override {
        if (peer_ > 0) {
            ::kill(peer_, SIGKILL);
            ::waitpid(peer_, nullptr, 0);
        }
    }
    pid_t peer_ = -1;
    TempDir data{true};
    RecordingHost host;
};

TEST_F(PeerNamespace, RefusedUntilApprovedAcrossARestartAndRefusedAgainWhenDenied) {
    core::AppState app;
    app.client_access = std::make_shared<core::Locked<core::ClientAccess>>();
    {
        ApiFixture f;
        f.api.access = app.client_access;
        EXPECT_EQ(peer_get(peer_, f.port(), "/list/scene"), 403);
        EXPECT_EQ(peer_get(peer_, f.port(), "/nothing"), 403);
        EXPECT_EQ(remote::list_pending_clients(app, host).text, R"(["10.77.0.2"])");
        EXPECT_EQ(remote::approve_client(app, host, "10.77.0.2").text, "null");
        EXPECT_EQ(peer_get(peer_, f.port(), "/list/scene"), 200);
        EXPECT_EQ(peer_get(peer_, f.port(), "/nothing"), 404);
    }
    // A new start reads the approval back from the file.
    ApiFixture restarted;
    restarted.api.access->value.allowed = remote::load_approved_clients(remote::acl_file_path());
    EXPECT_EQ(peer_get(peer_, restarted.port(), "/list/scene"), 200);

    // Denied on a start where it was never approved: refused, and not pending again.
    ApiFixture fresh;
    core::AppState other;
    other.client_access = fresh.api.access;
    EXPECT_EQ(peer_get(peer_, fresh.port(), "/list/scene"), 403);
    EXPECT_EQ(remote::deny_client(other, host, "10.77.0.2").text, "null");
    EXPECT_EQ(peer_get(peer_, fresh.port(), "/list/scene"), 403);
    EXPECT_EQ(remote::list_pending_clients(other, host).text, "[]");
}

// Idle connections of unapproved addresses, one address or many, and more of them than the server
// takes in all: loopback and an approved client are still served, and an unapproved client still
// gets its refusal (and is queued) on a connection that carries that one request.
TEST_F(PeerNamespace, CrowdsOfUnapprovedConnectionsLeaveRoomForLoopbackAndTheApproved) {
    remote::raise_open_file_limit();
    ApiFixture f;
    const remote::ServerLimits limits;
    ASSERT_FALSE(remote::approve_client_ip(*f.api.access, "10.77.0.3", remote::acl_file_path()).error);
    const std::string p = std::to_string(peer_);
    std::vector<std::string> crowd_addresses;
    for (int i = 10; i < 50; ++i) crowd_addresses.push_back("10.77.0." + std::to_string(i));
    for (const auto& a : crowd_addresses)
        ASSERT_TRUE(run("nsenter -t " + p + " -n ip addr add " + a + "/24 dev ruzeB"));
    ASSERT_TRUE(run("nsenter -t " + p + " -n ip addr add 10.77.0.3/24 dev ruzeB"));
    const std::string list = "GET /list/scene HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n";

    // One unapproved connection: its first request is refused, and it carries no second one.
    {
        const int fd = peer_connections(peer_, f.port(), "10.77.0.2", 1).at(0);
        send_all(fd, list + list);
        std::string left;
        const Reply r = read_reply(fd, false, &left);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(closed_within(fd, std::chrono::milliseconds(10000)));
        EXPECT_TRUE(left.empty()) << left;
        ::close(fd);
        EXPECT_EQ(remote::pending_clients(*f.api.access), std::vector<std::string>{"10.77.0.2"});
    }

    struct Crowd {
        const char* what;
        std::vector<std::string> from;
    } crowds[] = {{"one address", {"10.77.0.2"}}, {"40 addresses", crowd_addresses}};
    for (const auto& crowd : crowds) {
        std::vector<int> idle;
        const int each = 600 / static_cast<int>(crowd.from.size());
        for (const auto& a : crowd.from)
            for (int fd : peer_connections(peer_, f.port(), a, each)) idle.push_back(fd);
        ASSERT_GE(idle.size(), 600u) << crowd.what;
        // Behind the whole crowd in the listener's queue:
        for (int i = 0; i < 3; ++i) {
            const int local = connect_loopback(f.port());
            send_all(local, list);
            EXPECT_EQ(read_reply(local).status, 200) << crowd.what;
            ::close(local);
            const std::vector<int> approved = peer_connections(peer_, f.port(), "10.77.0.3", 1);
            ASSERT_EQ(approved.size(), 1u);
            send_all(approved[0], list);
            EXPECT_EQ(read_reply(approved[0]).status, 200) << crowd.what;
            ::close(approved[0]);
        }
        EXPECT_LE(f.server->untrusted_connections(), limits.max_untrusted) << crowd.what;
        for (int fd : idle) ::close(fd);
        for (int i = 0; i < 3000 && f.server->http_connections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(f.server->http_connections(), 0u) << crowd.what;
    }
}

// Runs in a child with namespaces of its own (host name, mounts, network); the exit status is the
// number of cases that went wrong, each told on standard error.
int host_names_child() {
    if (::unshare(CLONE_NEWUTS | CLONE_NEWNS | CLONE_NEWNET) != 0) return 100;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 100;
    const char* name = "Studio";
    if (::sethostname(name, std::strlen(name)) != 0) return 100;
    TempDir dir{true};
    const std::string hosts = dir.path() + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n"
                            "10.99.0.1 studio.example.lan. studio # this machine\n"
                            "10.99.0.2 other.example.lan other\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 100;
    if (!run("ip link set lo up")) return 100;

    ApiFixture f;
    f.api.host_names = remote::local_host_names();
    int failures = 0;
    struct Case {
        const char* host;
        int status;
    } cases[] = {
        {"studio", 200},          {"STUDIO:7878", 200},        {"Studio.", 200},
        {"studio.local", 200},    {"STUDIO.LOCAL.:7878", 200}, {"studio.example.lan", 200},
        {"Studio.Example.LAN.", 200}, {"127.0.0.1", 200},      {"[::1]:80", 200},
        {"localhost.", 200},      {"other", 403},              {"other.example.lan", 403},
        {"studio.evil.example", 403}, {"evil-studio", 403},    {"studio.local.evil", 403},
        {"example.lan", 403},     {"local", 403},              {"studio..", 403},
    };
    for (const auto& c : cases) {
        const Reply r = exchange(f.port(), std::string("GET /list/scene HTTP/1.1\r\nHost: ") + c.host +
                                               "\r\nConnection: close\r\n\r\n");
        if (r.status != c.status) {
            std::fprintf(stderr, "Host %s: %d, expected %d\n", c.host, r.status, c.status);
            ++failures;
        }
    }
    return failures;
}

TEST(HostNames, TheMachinesOwnNamesPassAndNoOthers) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(host_names_child());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no namespaces of this kind here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "cases that went wrong (see above)";
}

}  // namespace
}  // namespace ruze::test
