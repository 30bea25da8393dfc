// Helpers of the remote tests: a server on an ephemeral loopback port with an in-memory library,
// a host that records events, and a raw HTTP client that sees the exact bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "output/ndi_command.h"
#include "qzm_sender/qzm_command.h"
#include "remote/api.h"
#include "remote/http_server.h"

namespace ruze::test {

// A folder of its own for the test's lifetime; as_data_folder also makes it LOCALAPPDATA.
class TempDir {
public:
    // mkdtemp writes the final name over the six X in place, so it needs the string's own writable
    // buffer.
    explicit TempDir(bool as_data_folder = false) {
        std::string tmpl = "/tmp/ruze-remote-" + std::to_string(::getpid()) + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        // The variable belongs to the whole process, so the latest folder made with this flag is
        // the one in force.
        if (as_data_folder) ::setenv("LOCALAPPDATA", path_.c_str(), 1);
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code does not throw for a file that cannot be removed; an
        // exception leaving a destructor would end the test program.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Plays the part of the application: it records events, reports no windows, and runs work meant
// for the main thread at once on the calling thread, so a caller must not hold a lock that this
// work needs.
class RecordingHost : public core::Host {
public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
    // Returns a copy made under the lock, so a test can walk through it while the server emits
    // more.
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

struct Reply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string raw_head;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    // A missing header reads as an empty string; use has() where the difference from an empty
    // value matters.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Returns an open socket that the caller must close.
inline int connect_loopback(std::uint16_t port, const char* addr = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    // After five seconds without data recv fails, so a silent server makes a test fail instead of
    // hang.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

inline void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error; otherwise SIGPIPE would kill the test program.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one response from fd; `head_only` for answers to HEAD (a length but no body).
inline Reply read_reply(int fd, bool head_only = false, std::string* leftover = nullptr) {
    // On a connection that is kept open, one recv may bring the start of the next response.
    // Passing the same string to the following call hands those bytes on.
    std::string buf = leftover ? *leftover : std::string();
    char tmp[65536];
    std::size_t end;
    // The head may arrive in pieces, so the blank line is searched for after every read. What
    // follows it in the buffer already belongs to the body.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) throw std::runtime_error("connection ended before the response head");
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    Reply r;
    r.raw_head = buf.substr(0, end + 4);
    std::string_view head(r.raw_head);
    const auto first_eol = head.find("\r\n");
    // "HTTP/1.1 " is nine characters long, so the three digits of the status begin at index 9.
    r.status = std::stoi(std::string(head.substr(9, 3)));
    std::size_t pos = first_eol + 2;
    // end is where the last header line stops. After that line pos is end + 2, and the loop ends
    // before the blank line.
    while (pos < end) {
        const auto eol = head.find("\r\n", pos);
        std::string line(head.substr(pos, eol - pos));
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // tolower is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(name, value);
        pos = eol + 2;
    }
    buf.erase(0, end + 4);
    // The body is measured by content-length alone. Without that header, or for HEAD, it is empty
    // and any further bytes go to leftover.
    std::size_t length = 0;
    if (r.has("content-length") && !head_only) length = std::stoull(r.header("content-length"));
    while (buf.size() < length) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) throw std::runtime_error("connection ended inside the body");
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    r.body = buf.substr(0, length);
    // With two responses in the buffer, the first is cut off here and the second waits for the
    // next call.
    if (leftover) *leftover = buf.substr(length);
    return r;
}

// One request on its own connection.
inline Reply exchange(std::uint16_t port, const std::string& raw, bool head_only = false) {
    int fd = connect_loopback(port);
    // Sending and reading can both throw; the catch closes the socket before the test sees the
    // exception.
    try {
        send_all(fd, raw);
        Reply r = read_reply(fd, head_only);
        ::close(fd);
        return r;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// Each line in extra_headers must end with its own CRLF, for example "Origin: x\r\n", because the
// Connection line follows directly.
inline Reply get(std::uint16_t port, const std::string& target, const std::string& extra_headers = "",
                 const std::string& method = "GET") {
    return exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                              "Connection: close\r\n\r\n",
                    method == "HEAD");
}

// True when the peer closes the connection within the time.
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char tmp[4096];
    while (std::chrono::steady_clock::now() < until) {
        // Waits in steps of 100 ms so that the deadline is looked at regularly. This replaces the
        // five seconds set on connecting, and it stays on the socket afterwards.
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Data that still arrives is thrown away; only the end of the connection counts.
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n == 0) return true;
        // A reset counts as closed too. Only the two codes of an expired wait keep the loop going.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
}

// An API server over an in-memory library, on an ephemeral port.
struct ApiFixture {
    // host and api stand before server, so the server is destroyed first and its handlers do not
    // outlive what they use.
    RecordingHost host;
    remote::ApiState api;
    std::unique_ptr<remote::HttpServer> server;

    explicit ApiFixture(remote::ServerLimits limits = {}) {
        api.app = &host;
        api.state = std::make_shared<core::Library>();
        api.preview_frame = std::make_shared<playback::PreviewFrameSlot>();
        api.events = remote::EventBroadcast::create();
        api.titler_url = std::make_shared<core::Locked<std::optional<std::string>>>();
        api.play_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        api.titler_clip = std::make_shared<core::Locked<std::optional<std::string>>>();
        api.titler_sender_id = "Test/dorv-ruze";
        api.access = std::make_shared<core::Locked<core::ClientAccess>>();
        api.ndi.commands = std::make_shared<output::NdiCommandChannel>();
        api.ndi.loop_flags = std::make_shared<core::LoopFlags>();
        // Program and audio each get a channel and loop flags of their own, so a test can tell
        // which sender was addressed.
        for (core::QzmHandle* q : {&api.qzm_program, &api.qzm_audio}) {
            q->commands = std::make_shared<qzm_sender::QzmCommandChannel>();
            q->loop_flags = std::make_shared<core::LoopFlags>();
        }
        api.host_names = {"ruze-test-host"};
        // Created last, because requests can arrive as soon as it listens and the handlers read
        // api. They hold this, so the fixture must stay where it was built. Port 0 lets the system
        // choose a free port, which port() reports.
        server = std::make_unique<remote::HttpServer>(
            0, [this](const remote::HttpRequest& req) { return remote::handle_api_request(api, req); }, api.events,
            limits, [this](const remote::PeerAddress& peer) { return remote::peer_trusted(api, peer); });
    }
    std::uint16_t port() const { return server->port(); }
    // Gives direct access without a lock; use it while no request is running.
    model::State& state() {
        return api.state->state;
    }
};

}  // namespace ruze::test
