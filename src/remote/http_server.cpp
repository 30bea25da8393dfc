// The only translation unit that includes Boost.Asio and Boost.Beast.
#include "remote/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/uuid/detail/sha1.hpp>

#include "platform/log.h"
#include "remote/event_broadcast.h"

namespace ruze::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool is_loopback(const PeerAddress& a) {
    if (!a.v6) return a.bytes[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[15] == 1;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

HttpResponse::HttpResponse(HttpResponse&& o) noexcept
    : status(o.status), headers(std::move(o.headers)), body(std::move(o.body)), file(o.file),
      head(o.head), upgrade_websocket(o.upgrade_websocket) {
    o.file.reset();
}

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
    if (this != &o) {
        if (file && file->fd >= 0) ::close(file->fd);
        status = o.status;
        headers = std::move(o.headers);
        body = std::move(o.body);
        file = o.file;
        o.file.reset();
        head = o.head;
        upgrade_websocket = o.upgrade_websocket;
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    if (file && file->fd >= 0) ::close(file->fd);
}

void HttpResponse::set_header(std::string name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::add_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string websocket_accept_key(std::string_view client_key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    boost::uuids::detail::sha1 sha;
    sha.process_bytes(client_key.data(), client_key.size());
    sha.process_bytes(guid.data(), guid.size());
    unsigned int words[5];
    sha.get_digest(words);
    unsigned char digest[20];
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) digest[i * 4 + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
    std::string out(beast::detail::base64::encoded_size(20), '\0');
    out.resize(beast::detail::base64::encode(out.data(), digest, 20));
    return out;
}

namespace {

const char* reason_phrase(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 416: return "Range Not Satisfiable";
        case 426: return "Upgrade Required";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

bool has_no_length(int status) { return status < 200 || status == 204 || status == 304; }

std::string serialize_head(const HttpResponse& res, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (!has_no_length(res.status)) out += "content-length: " + std::to_string(res.body_length()) + "\r\n";
    if (close) out += "connection: close\r\n";
    out += "\r\n";
    return out;
}

// A short answer of the HTTP layer itself (malformed or oversized request); the connection closes.
std::string plain_answer(int status, std::string_view text, bool head_only) {
    HttpResponse r;
    r.status = status;
    r.add_header("content-type", "text/plain; charset=utf-8");
    r.body = std::string(text);
    return serialize_head(r, true) + (head_only ? std::string() : r.body);
}

PeerAddress peer_of(const tcp::socket& sock) {
    PeerAddress peer;
    beast::error_code ec;
    const auto ep = sock.remote_endpoint(ec);
    if (ec) return peer;
    peer.port = ep.port();
    if (ep.address().is_v4()) {
        const auto b = ep.address().to_v4().to_bytes();
        std::memcpy(peer.bytes, b.data(), 4);
    } else {
        peer.v6 = true;
        const auto b = ep.address().to_v6().to_bytes();
        std::memcpy(peer.bytes, b.data(), 16);
    }
    return peer;
}

// Family and bytes, the port left out.
std::string address_key(const PeerAddress& peer) {
    std::string key(1, peer.v6 ? '6' : '4');
    key.append(reinterpret_cast<const char*>(peer.bytes), peer.v6 ? 16 : 4);
    return key;
}

// One WebSocket slot. Taken before the 101 goes out, it moves with the socket from the HTTP
// connection into the WebSocket and is given back once, right after that socket is closed, so
// the count is always the number of sockets that are WebSockets or about to be.
class WsSlot {
public:
    WsSlot() = default;
    explicit WsSlot(std::atomic<std::size_t>& count) : count_(&count) {}
    WsSlot(WsSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    WsSlot& operator=(WsSlot&& o) noexcept {
        if (this != &o) {
            release();
            count_ = std::exchange(o.count_, nullptr);
        }
        return *this;
    }
    WsSlot(const WsSlot&) = delete;
    WsSlot& operator=(const WsSlot&) = delete;
    ~WsSlot() { release(); }
    explicit operator bool() const { return count_ != nullptr; }
    void release() {
        if (count_) --*std::exchange(count_, nullptr);
    }

private:
    std::atomic<std::size_t>* count_ = nullptr;
};

void set_keepalive(int fd) {
    int on = 1, idle = 20, interval = 5, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

// Owned by its HttpServer alone, which joins every thread before it goes.
struct HttpServer::Impl {
    // Declared before the io_context: connections that it destroys still touch them.
    RequestHandler handler;
    PeerFilter trusted;
    std::shared_ptr<EventBroadcast> events;
    ServerLimits limits;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> untrusted{0};
    std::atomic<std::size_t> websockets{0};
    std::mutex admission;  // connections and untrusted change under it; per_address lives under it
    std::unordered_map<std::string, std::size_t> per_address;  // peers other than loopback
    // Files open for downloads: each holds a descriptor beside its socket, so each counts
    // against the connection limit as one more connection.
    std::atomic<std::size_t> open_files{0};
    std::atomic<std::uint64_t> accept_failures{0};
    bool accept_failing = false;  // on the acceptor's strand: one log line per failing spell

    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_backoff{io};
    asio::thread_pool workers{8};
    std::vector<std::thread> threads;

    void accept();
    // Counts a new connection in, or tells that it would pass a limit. Before the connection
    // reads anything: what approval would refuse never takes the room of the others.
    bool admit(const PeerAddress& peer, bool trusted_peer) {
        std::lock_guard lock(admission);
        if (at_capacity()) return false;
        if (!trusted_peer && untrusted.load() >= limits.max_untrusted) return false;
        if (!is_loopback(peer)) {
            const std::size_t cap = trusted_peer ? limits.max_per_address
                                                 : std::min(limits.max_per_address, limits.max_untrusted_per_address);
            const std::string key = address_key(peer);
            std::size_t& held = per_address[key];
            if (held >= cap) {
                if (held == 0) per_address.erase(key);
                return false;
            }
            ++held;
        }
        ++connections;
        if (!trusted_peer) ++untrusted;
        return true;
    }
    void leave(const PeerAddress& peer, bool trusted_peer) {
        std::lock_guard lock(admission);
        if (!is_loopback(peer)) {
            const auto it = per_address.find(address_key(peer));
            if (it != per_address.end() && --it->second == 0) per_address.erase(it);
        }
        --connections;
        if (!trusted_peer) --untrusted;
    }
    // A slot when one is free, else none. The count never passes the limit, not even for a
    // moment, so a handshake is refused only while every slot is held.
    WsSlot take_websocket_slot() {
        std::size_t held = websockets.load();
        while (held < limits.max_websockets)
            if (websockets.compare_exchange_weak(held, held + 1)) return WsSlot(websockets);
        return WsSlot();
    }
    bool at_capacity() const { return connections.load() + open_files.load() >= limits.max_connections; }
};

namespace {

// The event WebSocket of one client: forwards every broadcast text as one unmasked text frame.
// It reads what the client sends only to answer pings and a close, and to see the client go
// (close frame or FIN), which frees the client's slot; data frames are dropped unread.
struct WsConnection : std::enable_shared_from_this<WsConnection> {
    static constexpr std::size_t kMaxQueuedControl = 32;
    HttpServer::Impl& srv;
    WsSlot slot;  // before the stream: given back after the socket closes, on every path
    beast::tcp_stream stream;
    std::shared_ptr<EventBroadcast::Subscription> sub;
    std::deque<std::string> control;  // pongs and the closing frame go before the next event
    std::string frame;
    bool writing = false;
    bool closing = false;  // the close frame is queued: no more events, end once it is written
    bool ended = false;

    // The frame being read: its head, then its payload (kept only for control frames).
    std::array<unsigned char, 4096> in{};
    std::array<unsigned char, 14> head{};
    std::size_t head_have = 0;
    std::uint64_t payload_left = 0;
    std::uint64_t payload_at = 0;
    std::string payload;
    unsigned opcode = 0;
    bool fin = false;
    bool in_head = true;

    WsConnection(HttpServer::Impl& s, beast::tcp_stream st, WsSlot sl)
        : srv(s), slot(std::move(sl)), stream(std::move(st)) {}

    void start() {
        set_keepalive(stream.socket().native_handle());
        std::weak_ptr<WsConnection> weak = shared_from_this();
        auto exec = stream.get_executor();
        sub = srv.events->subscribe([weak, exec] {
            asio::post(exec, [weak] {
                if (auto self = weak.lock()) self->pump();
            });
        });
        read_more();
        pump();
    }

    void end() {
        if (ended) return;
        ended = true;
        sub.reset();
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
        slot.release();
    }

    void read_more() {
        if (ended) return;
        // On the socket itself: the stream's timer belongs to the writes, and reads never time
        // out (keep-alive probes find a dead peer).
        stream.socket().async_read_some(asio::buffer(in), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->end();  // FIN, reset or a dead peer: the client has gone
            if (!self->consume(n)) return;
            self->read_more();
        });
    }

    // Parses n bytes of client frames; false once the connection is ending.
    bool consume(std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            if (in_head) {
                head[head_have++] = in[i++];
                if (head_have < 2) continue;
                const unsigned len7 = head[1] & 0x7F;
                const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
                const std::size_t need = 2 + ext + ((head[1] & 0x80) ? 4 : 0);
                if (head_have < need) continue;
                fin = (head[0] & 0x80) != 0;
                opcode = head[0] & 0x0F;
                std::uint64_t len = len7;
                if (ext) {
                    len = 0;
                    for (std::size_t b = 0; b < ext; ++b) len = (len << 8) | head[2 + b];
                }
                // A client masks every frame; a control frame is final and at most 125 bytes; a
                // 64-bit length has its top bit clear.
                const bool control_frame = opcode >= 8;
                if (!(head[1] & 0x80) || (head[0] & 0x70) || (control_frame && (!fin || len > 125)) ||
                    (opcode > 2 && opcode < 8) || opcode > 10 || (ext == 8 && (head[2] & 0x80))) {
                    send_close(1002);
                    return false;
                }
                payload_left = len;
                payload_at = 0;
                payload.clear();
                in_head = false;
            }
            if (!in_head && payload_left > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, n - i));
                if (opcode >= 8) {
                    const unsigned char* mask = head.data() + head_have - 4;
                    for (std::size_t b = 0; b < take; ++b)
                        payload.push_back(static_cast<char>(in[i + b] ^ mask[(payload_at + b) % 4]));
                }
                payload_at += take;
                payload_left -= take;
                i += take;
            }
            if (!in_head && payload_left == 0) {
                in_head = true;
                head_have = 0;
                if (!on_frame()) return false;
            }
        }
        return true;
    }

    // One whole client frame: data is dropped (the route only sends).
    bool on_frame() {
        if (opcode == 9) {  // ping: pong with the same payload
            // A client that pings on and on while it reads none of the pongs would grow the
            // queue without end.
            if (control.size() >= kMaxQueuedControl) {
                end();
                return false;
            }
            control.push_back(frame_of(0x8A, payload));
            pump();
        } else if (opcode == 8) {  // close: answer with the client's code, then end
            std::string code = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
            queue_close(std::move(code));
            return false;
        }
        return true;
    }

    void send_close(std::uint16_t code) {
        std::string c;
        c.push_back(static_cast<char>(code >> 8));
        c.push_back(static_cast<char>(code & 0xFF));
        queue_close(std::move(c));
    }

    void queue_close(std::string code_bytes) {
        if (closing || ended) return;
        closing = true;
        control.push_back(frame_of(0x88, code_bytes));
        pump();
    }

    static std::string frame_of(unsigned char first, std::string_view text) {
        std::string f;
        f.push_back(static_cast<char>(first));
        const std::uint64_t n = text.size();
        if (n < 126) {
            f.push_back(static_cast<char>(n));
        } else if (n <= 0xFFFF) {
            f.push_back(static_cast<char>(126));
            f.push_back(static_cast<char>(n >> 8));
            f.push_back(static_cast<char>(n & 0xFF));
        } else {
            f.push_back(static_cast<char>(127));
            for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        f += text;
        return f;
    }

    void pump() {
        if (writing || ended) return;
        bool last = false;
        if (!control.empty()) {
            frame = std::move(control.front());
            control.pop_front();
            last = closing && control.empty();
        } else if (closing) {
            return;
        } else {
            std::string text;
            switch (sub->next(text)) {
                case EventBroadcast::Next::Empty: return;
                case EventBroadcast::Next::Lagged: end(); return;
                case EventBroadcast::Next::Text: break;
            }
            frame = frame_of(0x81, text);  // FIN, text
        }
        writing = true;
        stream.expires_after(srv.limits.write_timeout);
        asio::async_write(stream, asio::buffer(frame), [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
            self->writing = false;
            if (ec || last) return self->end();
            self->pump();
        });
    }
};

struct Connection : std::enable_shared_from_this<Connection> {
    HttpServer::Impl& srv;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    PeerAddress peer;
    std::shared_ptr<HttpResponse> res;
    std::string head;
    std::vector<char> chunk;
    std::uint64_t sent = 0;
    bool keep_alive = false;
    bool head_request = false;  // HEAD: no answer to it carries a body, refusals included
    bool holds_file = false;    // counted in open_files
    // Untrusted at accept: one request, which must come within the head time-out.
    const bool trusted;
    WsSlot ws_slot;  // taken for the 101 being written

    // Counted in by Impl::admit before it is made.
    Connection(HttpServer::Impl& s, tcp::socket sock, const PeerAddress& p, bool trusted_peer)
        : srv(s), stream(std::move(sock)), peer(p), trusted(trusted_peer) {}
    ~Connection() {
        release_file();
        beast::error_code ec;
        stream.socket().close(ec);
        ws_slot.release();
        srv.leave(peer, trusted);
    }

    void release_file() {
        if (!holds_file) return;
        holds_file = false;
        --srv.open_files;
    }

    void next_request() {
        if (buffer.size() > 0) return read_request();  // a pipelined request waits already
        stream.expires_after(trusted ? srv.limits.idle_timeout : srv.limits.head_timeout);
        stream.async_read_some(buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->buffer.commit(n);
            self->read_request();
        });
    }

    void read_request() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(srv.limits.header_bytes));
        parser->body_limit(srv.limits.body_bytes);
        stream.expires_after(srv.limits.head_timeout);
        http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return close();
        if (ec == http::error::header_limit) return refuse(431, "request head too large\n");
        if (ec == http::error::body_limit) return refuse(413, "request body too large\n");
        if (ec) return refuse(400, "malformed request\n");

        auto& msg = parser->get();
        keep_alive = msg.keep_alive() && trusted;
        head_request = msg.method() == http::verb::head;
        // A body framed by anything but chunked as the last coding has no knowable end: what
        // follows cannot be told apart from the next request (RFC 9112, section 6.3).
        if (!transfer_coding_ends_chunked(msg)) return refuse(400, "unsupported transfer coding\n");
        HttpRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.version = msg.version();
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        req.peer = peer;
        stream.expires_never();

        asio::post(srv.workers, [self = shared_from_this(), req = std::move(req)]() mutable {
            auto out = std::make_shared<HttpResponse>();
            try {
                *out = self->srv.handler(req);
            } catch (...) {
                *out = HttpResponse{};
                out->status = 500;
            }
            asio::post(self->stream.get_executor(), [self, out] { self->write_response(out); });
        });
    }

    static bool transfer_coding_ends_chunked(const http::request<http::string_body>& msg) {
        std::string_view last;
        bool present = false;
        for (const auto& f : msg) {
            if (!iequals(f.name_string(), "transfer-encoding")) continue;
            present = true;
            std::string_view v = f.value();
            const auto comma = v.rfind(',');
            if (comma != std::string_view::npos) v.remove_prefix(comma + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            last = v;
        }
        return !present || iequals(last, "chunked");
    }

    void refuse(int status, std::string_view text) {
        head = plain_answer(status, text, head_request);
        stream.expires_after(srv.limits.write_timeout);
        asio::async_write(stream, asio::buffer(head), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            // Closing with unread bytes would reset the connection before the client reads the
            // answer: stop sending, then drain for a moment.
            beast::error_code ignored;
            self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->stream.expires_after(std::chrono::seconds(1));
            self->drain();
        });
    }

    void drain() {
        chunk.resize(4096);
        stream.async_read_some(asio::buffer(chunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void write_response(std::shared_ptr<HttpResponse> r) {
        res = std::move(r);
        if (head_request) res->head = true;
        const bool ws = res->upgrade_websocket && res->status == 101;
        // The slot is taken before the 101 goes out, so that handshakes at once cannot all pass.
        if (ws) ws_slot = srv.take_websocket_slot();
        if (ws && !ws_slot) {
            HttpResponse busy;
            busy.status = 503;
            busy.headers = res->headers;
            std::erase_if(busy.headers, [](const auto& h) {
                return iequals(h.first, "upgrade") || iequals(h.first, "connection") ||
                       iequals(h.first, "sec-websocket-accept");
            });
            busy.add_header("content-type", "text/plain; charset=utf-8");
            busy.body = "too many WebSocket clients\n";
            *res = std::move(busy);
            keep_alive = false;
        }
        if (res->file && !res->head && !has_no_length(res->status)) {
            if (srv.at_capacity()) {
                HttpResponse busy;
                busy.status = 503;
                busy.add_header("content-type", "text/plain; charset=utf-8");
                busy.add_header("retry-after", "1");
                busy.body = "too many downloads at once\n";
                *res = std::move(busy);
                keep_alive = false;
            } else {
                ++srv.open_files;
                holds_file = true;
            }
        }
        const bool upgrade = res->upgrade_websocket && res->status == 101;
        head = serialize_head(*res, !keep_alive && !upgrade);
        const bool body = !res->head && !has_no_length(res->status);
        if (body && !res->file) head += res->body;
        stream.expires_after(srv.limits.write_timeout);
        asio::async_write(stream, asio::buffer(head), [self = shared_from_this(), body, upgrade](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            if (upgrade) return self->become_websocket();
            if (body && self->res->file) {
                self->sent = 0;
                return self->send_file_chunk();
            }
            self->finish();
        });
    }

    // File bytes are read on the worker pool, never on the network threads.
    void send_file_chunk() {
        const FileBody& f = *res->file;
        if (sent >= f.length) return finish();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(srv.limits.file_chunk, f.length - sent));
        asio::post(srv.workers, [self = shared_from_this(), want] {
            self->chunk.resize(want);
            const FileBody& fb = *self->res->file;
            ssize_t n = ::pread(fb.fd, self->chunk.data(), want, static_cast<off_t>(fb.offset + self->sent));
            asio::post(self->stream.get_executor(), [self, n] {
                if (n <= 0) return self->close();  // the length was promised: the body cannot end well
                self->stream.expires_after(self->srv.limits.write_timeout);
                asio::async_write(self->stream, asio::buffer(self->chunk.data(), static_cast<std::size_t>(n)),
                                  [self](beast::error_code ec, std::size_t written) {
                                      if (ec) return self->close();
                                      self->sent += written;
                                      self->send_file_chunk();
                                  });
            });
        });
    }

    void finish() {
        res.reset();  // closes a served file now
        release_file();
        if (!keep_alive) return close();
        next_request();
    }

    void become_websocket() {
        res.reset();
        auto ws = std::make_shared<WsConnection>(srv, std::move(stream), std::move(ws_slot));
        ws->start();
    }

    void close() {
        res.reset();
        release_file();
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
        ws_slot.release();  // a 101 whose write failed
    }
};

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(io), [self = this](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors (or a like failure): the pending connection stays queued, so
            // accepting again at once would only spin. Wait, then try again.
            ++self->accept_failures;
            if (!self->accept_failing) {
                self->accept_failing = true;
                platform::log::warn("API server: accepting a connection failed (" + ec.message() +
                          "); retrying every 100 ms until it succeeds");
            }
            self->accept_backoff.expires_after(std::chrono::milliseconds(100));
            self->accept_backoff.async_wait([self](beast::error_code wait_ec) {
                if (!wait_ec && self->acceptor.is_open()) self->accept();
            });
            return;
        }
        if (self->accept_failing) {
            self->accept_failing = false;
            platform::log::info("API server: accepting connections again");
        }
        const PeerAddress peer = peer_of(sock);
        const bool trusted = !self->trusted || self->trusted(peer);
        if (!self->admit(peer, trusted)) {
            beast::error_code ignored;
            sock.close(ignored);
        } else {
            // Not inherited by the web view's processes or our tools.
            ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
            sock.set_option(tcp::no_delay(true), ec);
            auto c = std::make_shared<Connection>(*self, std::move(sock), peer, trusted);
            c->next_request();
        }
        self->accept();
    });
}

HttpServer::HttpServer(std::uint16_t port, RequestHandler handler, std::shared_ptr<EventBroadcast> events,
                       ServerLimits limits, PeerFilter trusted)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->trusted = std::move(trusted);
    impl_->events = events ? std::move(events) : EventBroadcast::create();
    impl_->limits = limits;
    beast::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::any(), port);
    impl_->acceptor.open(ep.protocol(), ec);
    // The listening socket must not outlive us in a child: the port would stay bound.
    if (!ec) ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::system_error(ec.value(), std::system_category(), ec.message());
    impl_->accept();
    for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->accept_backoff.cancel();
    });
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->workers.join();
}

std::uint16_t HttpServer::port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t HttpServer::http_connections() const { return impl_->connections.load(); }

std::size_t HttpServer::untrusted_connections() const { return impl_->untrusted.load(); }

std::size_t HttpServer::websocket_clients() const { return impl_->websockets.load(); }

std::uint64_t HttpServer::accept_failures() const { return impl_->accept_failures.load(); }

}  // namespace ruze::remote
