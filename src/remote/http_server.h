// A small HTTP/1.1 server with a plain interface: requests in, responses out. Boost.Beast parses
// the requests inside http_server.cpp only (it is slow to compile), so nothing else of ours
// includes Boost. Responses are written by us, byte for byte, so headers stay exactly as built.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruze::remote {

class EventBroadcast;

// The IP address of a peer: family and bytes, with its text form.
struct PeerAddress {
    bool v6 = false;
    std::uint8_t bytes[16] = {};
    std::uint16_t port = 0;
};

// 127.0.0.0/8 or ::1.
bool is_loopback(const PeerAddress& addr);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive equality, for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

struct HttpRequest {
    std::string method;   // as sent: "GET", "HEAD", "OPTIONS", ...
    std::string target;   // the request target, query included
    unsigned version = 11;  // 10 or 11
    HeaderList headers;   // in arrival order, names as sent
    std::string body;
    PeerAddress peer;

    // The value of the first header of that name (case ignored), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A file body: bytes [offset, offset + length) of an open descriptor, which the response owns.
struct FileBody {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // written as given; content-length is added by the server
    std::string body;
    std::optional<FileBody> file;  // streamed in place of body when set
    bool head = false;             // answer to HEAD: headers (with the length) but no body
    bool upgrade_websocket = false;  // 101: after it, the connection carries the event WebSocket

    HttpResponse() = default;
    HttpResponse(HttpResponse&& o) noexcept;
    HttpResponse& operator=(HttpResponse&& o) noexcept;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse();

    void set_header(std::string name, std::string value);  // replaces every header of that name
    void add_header(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
    std::uint64_t body_length() const { return file ? file->length : body.size(); }
};

// Limits that keep a slow, idle or half-open client from holding the server.
struct ServerLimits {
    std::size_t header_bytes = 16 * 1024;
    std::size_t body_bytes = 64 * 1024;
    std::chrono::milliseconds head_timeout{1000};   // first byte to the end of the request head
    std::chrono::milliseconds idle_timeout{15000};  // waiting for the next request on a connection
    std::chrono::milliseconds write_timeout{60000};  // one write of a response making no progress
    std::size_t max_connections = 512;  // HTTP connections (a file download counts twice), WebSocket ones apart
    // Connections that one address other than loopback may hold.
    std::size_t max_per_address = 128;
    // Connections of peers that are not trusted at accept (PeerFilter): within max_connections,
    // in all and per address. Each carries one request, which must arrive within head_timeout;
    // a crowd of them leaves the rest of max_connections to loopback and the trusted.
    std::size_t max_untrusted = 32;
    std::size_t max_untrusted_per_address = 4;
    std::size_t max_websockets = 128;
    std::size_t file_chunk = 64 * 1024;
};

// Tells at accept, on a network thread, whether a peer is trusted (loopback, approved); must not
// wait on anything slow. An untrusted peer is still served within its own limits.
using PeerFilter = std::function<bool(const PeerAddress&)>;

// Runs on a worker thread of the server (never on the network threads) and may wait on locks
// and queues. Never throws (a throw becomes a 500).
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    // Binds 0.0.0.0:port (0: a port of the system's choosing) and starts serving. Throws
    // std::system_error with the system's error when the listener cannot be made.
    // Without a filter every peer is trusted.
    HttpServer(std::uint16_t port, RequestHandler handler, std::shared_ptr<EventBroadcast> events,
               ServerLimits limits = {}, PeerFilter trusted = {});
    ~HttpServer();  // stops serving and closes every connection
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    std::size_t http_connections() const;
    std::size_t untrusted_connections() const;
    // WebSockets open, and handshakes whose 101 is being written.
    std::size_t websocket_clients() const;
    // Accepts that failed (out of descriptors and the like); each waits 100 ms before the next.
    std::uint64_t accept_failures() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "Sec-WebSocket-Accept" for a client key (RFC 6455: SHA-1 of key + GUID, Base64).
std::string websocket_accept_key(std::string_view client_key);

}  // namespace ruze::remote
