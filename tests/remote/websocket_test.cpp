// The event WebSocket over real sockets: the handshake's checks in their order, the texts the
// routes send, several clients, and a client that falls behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "remote_test_util.h"

namespace ruze::test {
namespace {

const std::string good_headers =
    "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

struct WsClient {
    int fd = -1;
    std::string buf;
    Reply handshake;

    WsClient(std::uint16_t port, const std::string& extra = "") {
        fd = connect_loopback(port);
        send_all(fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + good_headers + extra + "\r\n");
        handshake = read_reply(fd, true, &buf);
    }
    ~WsClient() {
        if (fd >= 0) ::close(fd);
    }
    // The next text frame, or none when the connection ended.
    std::optional<std::string> next() {
        auto need = [&](std::size_t n) {
            char tmp[65536];
            while (buf.size() < n) {
                ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
                if (r <= 0) return false;
                buf.append(tmp, static_cast<std::size_t>(r));
            }
            return true;
        };
        if (!need(2)) return std::nullopt;
        if (static_cast<unsigned char>(buf[0]) != 0x81) throw std::runtime_error("not a final text frame");
        std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, at = 2;
        if (static_cast<unsigned char>(buf[1]) & 0x80) throw std::runtime_error("a server frame is never masked");
        if (len == 126) {
            if (!need(4)) return std::nullopt;
            len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
            at = 4;
        } else if (len == 127) {
            if (!need(10)) return std::nullopt;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
            at = 10;
        }
        if (!need(at + len)) return std::nullopt;
        std::string text = buf.substr(at, len);
        buf.erase(0, at + len);
        return text;
    }
};

class WebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        MediaItem m;
        m.id = "clip\"7";  // the library makes UUIDs; anything else must still give valid JSON
        m.name = "Intro";
        m.local_path = "/nonexistent/intro.mp4";
        f.state().media = {m};
        f.state().scenes = {Scene{"sc-1", "Main", {m.id}, 8, 4}};
    }
    void wait_for_clients(std::size_t n) {
        for (int i = 0; i < 200 && f.api.events->subscribers() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(f.api.events->subscribers(), n);
    }
    TempDir data{true};
    ApiFixture f;
};

TEST_F(WebSocket, HandshakeChecksInOrder) {
    const std::string key = "Sec-WebSocket-Key: k\r\n";
    struct Case {
        std::string method, version, headers;
        int status;
        std::string body;
    } cases[] = {
        {"HEAD", "1.1", good_headers, 405, ""},
        {"GET", "1.1", "", 400, "Connection header did not include 'upgrade'"},
        {"GET", "1.1", "Connection: close\r\nUpgrade: websocket\r\n", 400, "Connection header did not include 'upgrade'"},
        {"GET", "1.1", "Connection: upgrade\r\nUpgrade: websocket, h2c\r\n" + key, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"GET", "1.1", "Connection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n", 400,
         "`Sec-WebSocket-Key` header missing"},
        {"GET", "1.1", "Connection: upgrade\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 8\r\n", 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", "1.0", good_headers, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"POST", "1.1", good_headers, 405, ""},
    };
    for (const auto& c : cases) {
        Reply r = exchange(f.port(), c.method + " /ws HTTP/" + c.version + "\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n",
                           c.method == "HEAD");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.headers;
        EXPECT_EQ(r.body, c.body) << c.headers;
        if (c.status == 400) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // The accept key of RFC 6455's own example; an offered subprotocol is not taken up.
    WsClient ok(f.port(), "Sec-WebSocket-Protocol: chat\r\n");
    EXPECT_EQ(ok.handshake.status, 101);
    EXPECT_EQ(ok.handshake.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ok.handshake.header("upgrade"), "websocket");
    EXPECT_EQ(ok.handshake.header("connection"), "upgrade");
    EXPECT_FALSE(ok.handshake.has("sec-websocket-protocol"));
    EXPECT_FALSE(ok.handshake.has("sec-websocket-extensions"));
}

TEST_F(WebSocket, RouteEventsReachEveryClientInOrder) {
    get(f.port(), "/stop");  // nobody listens: lost, never replayed
    WsClient a(f.port()), b(f.port());
    wait_for_clients(2);
    // A client that talks (a text frame, a ping) gets no answer and keeps its events.
    const char masked_ping[] = {char(0x89), char(0x80), 1, 2, 3, 4};
    send_all(a.fd, std::string(masked_ping, sizeof masked_ping));

    EXPECT_EQ(get(f.port(), "/start/clip%227").body, R"({"ok":true})");
    get(f.port(), "/pause");  // no text
    get(f.port(), "/scene/MAIN");
    get(f.port(), "/stop");
    const std::vector<std::string> expected = {R"({"event":"play","id":"clip\"7"})",
                                               R"({"event":"scene","id":"sc-1"})", R"({"event":"stop"})"};
    for (WsClient* c : {&a, &b})
        for (const auto& e : expected) EXPECT_EQ(c->next(), e);
}

TEST_F(WebSocket, AClientThatFallsBehindIsDroppedAlone) {
    remote::ServerLimits limits;
    ApiFixture g(limits);
    WsClient fast(g.port());
    int slow_fd = connect_loopback(g.port());
    send_all(slow_fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + good_headers + "\r\n");
    std::string slow_buf;
    ASSERT_EQ(read_reply(slow_fd, true, &slow_buf).status, 101);
    for (int i = 0; i < 200 && g.api.events->subscribers() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // A text larger than the socket buffers stalls the write to the client that does not read; 65 more overtake it while
    // the client that reads keeps up.
    std::promise<void> got_big;
    std::thread reader([&] {
        auto big = fast.next();
        got_big.set_value();
        ASSERT_TRUE(big.has_value());
        for (int i = 0; i < 65; ++i) ASSERT_TRUE(fast.next().has_value()) << i;
    });
    g.api.events->send(std::string(24 << 20, 'x'));
    got_big.get_future().wait();
    for (int i = 0; i < 65; ++i) {
        g.api.events->send("{\"event\":\"stop\"}");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();

    // Once it reads again it gets the rest of the stalled text and then the end of the connection.
    EXPECT_TRUE(closed_within(slow_fd, std::chrono::milliseconds(10000)));
    ::close(slow_fd);
    for (int i = 0; i < 200 && g.api.events->subscribers() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g.api.events->subscribers(), 1u);
    g.api.events->send("{\"event\":\"stop\"}");
    auto last = fast.next();  // on failure show the start only: it may be the 24 MB text
    EXPECT_TRUE(last && *last == "{\"event\":\"stop\"}") << (last ? last->substr(0, 80) : "connection ended");
}

TEST(EventBroadcast, LagsOnlyPastItsSlots) {
    auto ch = remote::EventBroadcast::create(64);
    EXPECT_FALSE(ch->send("lost"));
    auto keeps = ch->subscribe(nullptr);
    auto lags = ch->subscribe(nullptr);
    for (int i = 0; i < 64; ++i) ch->send(std::to_string(i));
    std::string t;
    ASSERT_EQ(keeps->next(t), remote::EventBroadcast::Next::Text);
    EXPECT_EQ(t, "0");
    ch->send("64");
    EXPECT_EQ(lags->next(t), remote::EventBroadcast::Next::Lagged);
    for (int i = 1; i <= 64; ++i) {
        ASSERT_EQ(keeps->next(t), remote::EventBroadcast::Next::Text);
        EXPECT_EQ(t, std::to_string(i));
    }
    EXPECT_EQ(keeps->next(t), remote::EventBroadcast::Next::Empty);
}

}  // namespace
}  // namespace ruze::test
