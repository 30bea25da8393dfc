// The event WebSocket over real sockets: the handshake's checks in their order, the texts the
// routes send, several clients, a client that falls behind, and what a client sends (pings, a
// close, a FIN) with the client limit they free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include "remote_test_util.h"

namespace ruze::test {
namespace {

const std::string good_headers =
    "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";
const std::string upgrade_request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + good_headers + "\r\n";

// Ends a connection with a reset rather than a FIN.
void reset_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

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
    void reset() {
        reset_close(fd);
        fd = -1;
    }
    // The next frame's first byte and payload, or none when the connection ended.
    std::optional<std::pair<unsigned, std::string>> frame() {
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
        const unsigned first = static_cast<unsigned char>(buf[0]);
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
        return std::make_pair(first, text);
    }
    // The next text frame, or none when the connection ended.
    std::optional<std::string> next() {
        auto f = frame();
        if (!f) return std::nullopt;
        if (f->first != 0x81) throw std::runtime_error("not a final text frame");
        return f->second;
    }
    // One frame as a client sends it: masked.
    void send_frame(unsigned first, std::string_view payload, bool masked = true) {
        std::string out;
        out.push_back(static_cast<char>(first));
        out.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));  // short payloads only
        const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
        if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            out.push_back(static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0)));
        send_all(fd, out);
    }
};

class WebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        model::MediaItem m;
        m.id = "clip\"7";  // the library makes UUIDs; anything else must still give valid JSON
        m.name = "Intro";
        m.local_path = "/nonexistent/intro.mp4";
        f.state().media = {m};
        f.state().scenes = {model::Scene{"sc-1", "Main", {m.id}, 8, 4}};
    }
    static bool wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    void wait_for_clients(std::size_t n) {
        for (int i = 0; i < 3000 && f.api.events->subscribers() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(f.api.events->subscribers(), n);
    }
    // 150 handshakes sent before any answer is read, so that they race in the server: how many
    // were upgraded and how many refused as busy. The connections are left open in fds.
    std::pair<int, int> burst(std::vector<int>& fds) {
        for (int i = 0; i < 150; ++i) fds.push_back(connect_loopback(f.port()));
        for (int fd : fds) send_all(fd, upgrade_request);
        int upgraded = 0, busy = 0;
        for (int fd : fds) {
            std::string left;
            const int status = read_reply(fd, true, &left).status;
            upgraded += status == 101;
            busy += status == 503;
        }
        return {upgraded, busy};
    }
    TempDir data{true};
    ApiFixture f;
};

TEST_F(WebSocket, HandshakeChecksInOrder) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string method, version, headers;
        int status;
        std::string body;
    } cases[] = {
        {"HEAD", "1.1", good_headers, 405, ""},
        {"GET", "1.1", "", 400, "Connection header did not include 'upgrade'"},
        {"GET", "1.1", "Connection: close\r\nUpgrade: websocket\r\n", 400, "Connection header did not include 'upgrade'"},
        {"GET", "1.1", "Connection: noupgradex\r\nUpgrade: websocket\r\n" + key, 400,
         "Connection header did not include 'upgrade'"},
        {"GET", "1.1", "Connection: upgraded\r\nUpgrade: websocket\r\n" + key, 400,
         "Connection header did not include 'upgrade'"},
        {"GET", "1.1", "Connection: upgrade\r\nUpgrade: websocket, h2c\r\n" + key, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"GET", "1.1", "Connection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n", 400,
         "`Sec-WebSocket-Key` header missing"},
        {"GET", "1.1", "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n", 400,
         "`Sec-WebSocket-Key` header is not 16 bytes in Base64"},
        {"GET", "1.1", "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=!\r\n",
         400, "`Sec-WebSocket-Key` header is not 16 bytes in Base64"},
        {"GET", "1.1", "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZSE=\r\n",
         400, "`Sec-WebSocket-Key` header is not 16 bytes in Base64"},  // 17 bytes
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
    // A client that talks keeps its events: its text frame is dropped, its ping answered first.
    a.send_frame(0x81, "ignored");
    a.send_frame(0x89, "p1");
    EXPECT_EQ(a.frame(), std::make_pair(0x8Au, std::string("p1")));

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
    send_all(slow_fd, upgrade_request);
    std::string slow_buf;
    ASSERT_EQ(read_reply(slow_fd, true, &slow_buf).status, 101);
    for (int i = 0; i < 3000 && g.api.events->subscribers() < 2; ++i)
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
    EXPECT_TRUE(closed_within(slow_fd, std::chrono::milliseconds(60000)));
    ::close(slow_fd);
    for (int i = 0; i < 3000 && g.api.events->subscribers() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g.api.events->subscribers(), 1u);
    g.api.events->send("{\"event\":\"stop\"}");
    auto last = fast.next();  // on failure show the start only: it may be the 24 MB text
    EXPECT_TRUE(last && *last == "{\"event\":\"stop\"}") << (last ? last->substr(0, 80) : "connection ended");
}

TEST_F(WebSocket, ACloseOrFinFreesTheSlotAndABadFrameIsClosed) {
    remote::ServerLimits limits;
    limits.max_websockets = 2;
    ApiFixture g(limits);
    {
        WsClient closes(g.port()), leaves(g.port());
        ASSERT_EQ(closes.handshake.status, 101);
        ASSERT_EQ(leaves.handshake.status, 101);
        EXPECT_EQ(WsClient(g.port()).handshake.status, 503);

        // A close frame (code 1000, then a reason) is answered with the code alone, then the end.
        closes.send_frame(0x88, std::string("\x03\xE8" "bye", 5));
        EXPECT_EQ(closes.frame(), std::make_pair(0x88u, std::string("\x03\xE8", 2)));
        EXPECT_FALSE(closes.frame().has_value());
        ::shutdown(leaves.fd, SHUT_WR);  // FIN without a close frame
        EXPECT_FALSE(leaves.frame().has_value());
        EXPECT_TRUE(wait_until([&] { return g.server->websocket_clients() == 0; }));
    }
    // Both slots are free again; a frame a client did not mask is a protocol error (1002).
    WsClient a(g.port()), b(g.port());
    EXPECT_EQ(a.handshake.status, 101);
    EXPECT_EQ(b.handshake.status, 101);
    b.send_frame(0x81, "plain", false);
    EXPECT_EQ(b.frame(), std::make_pair(0x88u, std::string("\x03\xEA", 2)));
    EXPECT_FALSE(b.frame().has_value());
    EXPECT_TRUE(wait_until([&] { return g.server->websocket_clients() == 1; }));
}

TEST_F(WebSocket, HandshakesAtOnceGetExactlyTheFreeSlots) {
    // With 0, 1 and 50 of the 128 slots held, 150 handshakes are sent before any answer is read,
    // so that they race in the server: exactly the free slots are upgraded, the rest refused.
    for (const std::size_t held_count : {0u, 1u, 50u}) {
        std::vector<std::unique_ptr<WsClient>> held;
        for (std::size_t i = 0; i < held_count; ++i) {
            held.push_back(std::make_unique<WsClient>(f.port()));
            ASSERT_EQ(held.back()->handshake.status, 101);
        }
        std::vector<int> fds;
        const auto [upgraded, busy] = burst(fds);
        const int free_slots = 128 - static_cast<int>(held_count);
        EXPECT_EQ(upgraded, free_slots) << held_count << " held";
        EXPECT_EQ(busy, 150 - free_slots) << held_count << " held";
        EXPECT_EQ(f.server->websocket_clients(), 128u) << held_count << " held";
        for (int fd : fds) ::close(fd);
        EXPECT_TRUE(wait_until([&] { return f.server->websocket_clients() == held_count; })) << held_count << " held";
        held.clear();
        EXPECT_TRUE(wait_until([&] { return f.server->websocket_clients() == 0; })) << held_count << " held";
    }
}

// The count after churn, as an integrator's clients and an attacker's make it: after every round
// the server counts exactly the WebSockets the test holds (here the observer alone), whatever
// ended the others, and a burst then gets exactly the free slots.
TEST_F(WebSocket, AfterChurnTheCountIsExactAndABurstGetsTheFreeSlots) {
    WsClient observer(f.port());
    ASSERT_EQ(observer.handshake.status, 101);
    auto settled = [&](const char* round) {
        EXPECT_TRUE(wait_until([&] { return f.server->websocket_clients() == 1 && f.server->http_connections() == 0; }))
            << round << ": " << f.server->websocket_clients() << " WebSockets, " << f.server->http_connections()
            << " connections";
    };

    // Malformed and odd frames, each on a fresh client that then leaves by FIN or by reset. A
    // masked ping after the frame shows that the frame was dropped without an answer.
    const std::string mask = "\x01\x02\x03\x04";
    const std::string ping = "\x89\x81" + mask + std::string(1, 'p' ^ 0x01);
    struct Case {
        std::string frame;
        std::optional<std::string> close;  // the server's close payload, or none: it pongs the ping
    } cases[] = {
        {"\x81\x85" + mask + "ignor", std::nullopt},                            // masked text
        {"\x82\xFF" + std::string("\x00\x00\x00\x00\x00\x10\x00\x00", 8) + mask + std::string(1 << 20, 'z'),
         std::nullopt},                                                         // 1 MB binary
        {std::string("\x81\x05hello"), std::string("\x03\xEA")},               // unmasked
        {"\x89\xFE" + std::string("\x00\x7E", 2) + mask + std::string(126, 'p'), std::string("\x03\xEA")},
        {"\x88\x81" + mask + "x", std::string()},                              // a 1-byte close body
        {"\x88\x82" + mask + std::string("\x02\xE5", 2), std::string("\x03\xE7")},  // code 999 (masked), echoed
        {"\xC1\x80" + mask, std::string("\x03\xEA")},                          // RSV1
        {"\x83\x80" + mask, std::string("\x03\xEA")},                          // opcode 3
        {"\x8B\x80" + mask, std::string("\x03\xEA")},                          // opcode 0xB
        {"\x82\xFF" + std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8) + mask, std::string("\x03\xEA")},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (bool by_reset : {false, true}) {
            WsClient client(f.port());
            ASSERT_EQ(client.handshake.status, 101);
            send_all(client.fd, c.frame + (c.close ? "" : ping));
            if (c.close) {
                EXPECT_EQ(client.frame(), std::make_pair(0x88u, *c.close)) << n;
            } else {
                EXPECT_EQ(client.frame(), std::make_pair(0x8Au, std::string("p"))) << n;
            }
            if (by_reset) {
                client.reset();
            } else {
                ::shutdown(client.fd, SHUT_WR);
            }
        }
        ++n;
    }
    {
        WsClient truncated(f.port());
        send_all(truncated.fd, "\x81");
    }
    settled("malformed frames");

    // One after the other: 127 upgraded beside the observer, the rest refused; every one of
    // them hears the event; all leave by FIN.
    {
        std::vector<std::unique_ptr<WsClient>> held;
        int busy = 0;
        for (int i = 0; i < 150; ++i) {
            auto c = std::make_unique<WsClient>(f.port());
            busy += c->handshake.status == 503;
            if (c->handshake.status == 101) held.push_back(std::move(c));
        }
        ASSERT_EQ(held.size(), 127u);
        EXPECT_EQ(busy, 23);
        get(f.port(), "/stop");
        EXPECT_EQ(observer.next(), R"({"event":"stop"})");
        for (auto& c : held) {
            EXPECT_EQ(c->next(), R"({"event":"stop"})");
            ::shutdown(c->fd, SHUT_WR);
        }
    }
    settled("closed by FIN");

    // Resets at each point of the handshake, 127 of each.
    for (const std::string point : {"before any byte", "inside the head", "before the 101 is read", "after the 101"}) {
        std::vector<int> fds;
        for (int i = 0; i < 127; ++i) {
            const int fd = connect_loopback(f.port());
            if (point == "inside the head") send_all(fd, upgrade_request.substr(0, 40));
            if (point == "before the 101 is read" || point == "after the 101") send_all(fd, upgrade_request);
            if (point == "after the 101") {
                std::string left;
                EXPECT_EQ(read_reply(fd, true, &left).status, 101);
            }
            fds.push_back(fd);
        }
        for (int fd : fds) reset_close(fd);
        settled(point.c_str());
    }

    // 150 at once: exactly the 127 free slots.
    std::vector<int> fds;
    const int upgraded = burst(fds).first;
    EXPECT_EQ(upgraded, 127);
    EXPECT_EQ(f.server->websocket_clients(), 128u);
    for (int fd : fds) ::close(fd);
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
