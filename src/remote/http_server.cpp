// The only translation unit that includes Boost.Asio and Boost.Beast.
#include "remote/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/uuid/detail/sha1.hpp>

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
std::string plain_answer(int status, std::string_view text) {
    HttpResponse r;
    r.status = status;
    r.add_header("content-type", "text/plain; charset=utf-8");
    r.body = std::string(text);
    return serialize_head(r, true) + r.body;
}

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
    std::shared_ptr<EventBroadcast> events;
    ServerLimits limits;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> websockets{0};

    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::thread_pool workers{8};
    std::vector<std::thread> threads;

    void accept();
};

namespace {

// The event WebSocket of one client: forwards every broadcast text as one unmasked text frame;
// never reads what the client sends.
struct WsConnection : std::enable_shared_from_this<WsConnection> {
    HttpServer::Impl& srv;
    beast::tcp_stream stream;
    std::shared_ptr<EventBroadcast::Subscription> sub;
    std::string frame;
    bool writing = false;
    bool ended = false;

    WsConnection(HttpServer::Impl& s, beast::tcp_stream st) : srv(s), stream(std::move(st)) { ++srv.websockets; }
    ~WsConnection() { --srv.websockets; }

    void start() {
        set_keepalive(stream.socket().native_handle());
        std::weak_ptr<WsConnection> weak = shared_from_this();
        auto exec = stream.get_executor();
        sub = srv.events->subscribe([weak, exec] {
            asio::post(exec, [weak] {
                if (auto self = weak.lock()) self->pump();
            });
        });
        // A dead peer (keep-alive probes unanswered, a reset) ends the connection without any
        // read of the client's data.
        stream.socket().async_wait(tcp::socket::wait_error, [self = shared_from_this()](beast::error_code) {
            self->end();
        });
        pump();
    }

    void end() {
        if (ended) return;
        ended = true;
        sub.reset();
        beast::error_code ec;
        stream.socket().close(ec);
    }

    void pump() {
        if (writing || ended) return;
        std::string text;
        switch (sub->next(text)) {
            case EventBroadcast::Next::Empty: return;
            case EventBroadcast::Next::Lagged: end(); return;
            case EventBroadcast::Next::Text: break;
        }
        frame.clear();
        frame.push_back(static_cast<char>(0x81));  // FIN, text
        const std::uint64_t n = text.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(n));
        } else if (n <= 0xFFFF) {
            frame.push_back(static_cast<char>(126));
            frame.push_back(static_cast<char>(n >> 8));
            frame.push_back(static_cast<char>(n & 0xFF));
        } else {
            frame.push_back(static_cast<char>(127));
            for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        frame += text;
        writing = true;
        stream.expires_after(srv.limits.write_timeout);
        asio::async_write(stream, asio::buffer(frame), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing = false;
            if (ec) return self->end();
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

    Connection(HttpServer::Impl& s, tcp::socket sock) : srv(s), stream(std::move(sock)) {
        ++srv.connections;
        beast::error_code ec;
        auto ep = stream.socket().remote_endpoint(ec);
        if (!ec) {
            peer.port = ep.port();
            if (ep.address().is_v4()) {
                auto b = ep.address().to_v4().to_bytes();
                std::memcpy(peer.bytes, b.data(), 4);
            } else {
                peer.v6 = true;
                auto b = ep.address().to_v6().to_bytes();
                std::memcpy(peer.bytes, b.data(), 16);
            }
        }
    }
    ~Connection() { --srv.connections; }

    void next_request() {
        if (buffer.size() > 0) return read_request();  // a pipelined request waits already
        stream.expires_after(srv.limits.idle_timeout);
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
        keep_alive = msg.keep_alive();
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

    void refuse(int status, std::string_view text) {
        head = plain_answer(status, text);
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
        const bool ws = res->upgrade_websocket && res->status == 101;
        if (ws && srv.websockets.load() >= srv.limits.max_websockets) {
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
        if (!keep_alive) return close();
        next_request();
    }

    void become_websocket() {
        res.reset();
        auto ws = std::make_shared<WsConnection>(srv, std::move(stream));
        ws->start();
    }

    void close() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }
};

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(io), [self = this](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (!ec) {
            if (self->connections.load() >= self->limits.max_connections) {
                beast::error_code ignored;
                sock.close(ignored);
            } else {
                // Not inherited by the web view's processes or our tools.
                ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
                sock.set_option(tcp::no_delay(true), ec);
                auto c = std::make_shared<Connection>(*self, std::move(sock));
                c->next_request();
            }
        }
        self->accept();
    });
}

HttpServer::HttpServer(std::uint16_t port, RequestHandler handler, std::shared_ptr<EventBroadcast> events,
                       ServerLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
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

std::size_t HttpServer::websocket_clients() const { return impl_->websockets.load(); }

}  // namespace ruze::remote
