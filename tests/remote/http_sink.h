// A tiny HTTP server on 127.0.0.1 that records every request (method, target, headers, body) and
// answers each with a chosen status, after a chosen delay, or never.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruze::test {

// Accepts connections on a background thread, gives each one its own thread, and stores every
// complete request in a list that tests read. Bytes gather in a per-connection buffer until a head
// and its full body are there; the request is then parsed, stored under the mutex, announced to
// waiters and answered. The loops wake every 50 ms at the latest to look at the stop flag, which
// lets the destructor join them. A separate helper reads back part of a log file.
struct SinkRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    // Names are compared exactly, so callers must pass them in lower case.
    bool has_header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return true;
        return false;
    }
    // Gives the first match; an absent header and an empty one both return "", and has_header
    // tells them apart.
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return h.second;
        return {};
    }
};

class HttpSink {
public:
    // status 0: accept the request and never answer.
    explicit HttpSink(int status = 200, std::string extra_headers = {}) : status_(status), extra_(std::move(extra_headers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zeroed, so the port stays 0 and the system picks a free one, which getsockname reads
        // back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once the socket is listening and the port is known.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // The accept thread is joined first, since it alone adds to conn_threads_; only then can that
    // list be walked without a lock.
    ~HttpSink() {
        stop_ = true;
        accept_thread_.join();
        for (auto& t : conn_threads_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/hook") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Waits until at least n requests arrived or the time ran out; returns what arrived.
    std::vector<SinkRequest> wait_for(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        // The count is tested before any waiting, so requests that arrived before the call are
        // included.
        cv_.wait_for(lock, within, [&] { return requests_.size() >= n; });
        return requests_;
    }
    std::vector<SinkRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            conn_threads_.emplace_back([this, c] { serve(c); });
        }
    }
    // Reads requests on one connection until the peer closes it or the sink stops.
    void serve(int c) {
        std::string in;
        char buf[4096];
        while (!stop_) {
            // The buffer is tried before the socket, so a second request that came in with the
            // first is handled without waiting for more data.
            const std::size_t head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                SinkRequest r = parse_head(in.substr(0, head_end));
                // The leading "0" makes a missing header read as 0, and "12" becomes "012", still
                // twelve in decimal.
                const std::size_t len = std::stoul("0" + r.header("content-length"));
                // The 4 is the blank line's "\r\n\r\n"; while the body is incomplete, control
                // falls through to read more.
                if (in.size() >= head_end + 4 + len) {
                    r.body = in.substr(head_end + 4, len);
                    // Bytes past this body belong to the next request and stay in the buffer.
                    in.erase(0, head_end + 4 + len);
                    {
                        // The lock ends with this block, so woken waiters and the send below do
                        // not contend with it.
                        std::lock_guard lock(mutex_);
                        requests_.push_back(std::move(r));
                    }
                    cv_.notify_all();
                    // The connection stays open and later requests on it are still recorded.
                    if (status_ == 0) continue;  // never answers
                    // Extra headers must each end in "\r\n", because the "\r\n" that follows them
                    // closes the head; the body "ok" is the two bytes promised.
                    const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\n" +
                                              extra_ + "\r\nok";
                    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                    continue;
                }
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // Zero means the peer closed, a negative value an error; both end the connection.
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
    }
    // Takes the head without its closing blank line. In "POST /hook HTTP/1.1" the spaces are at 4
    // and 10, so the target is the 5 characters from index 5.
    static SinkRequest parse_head(const std::string& head) {
        SinkRequest r;
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const std::size_t sp1 = first.find(' ');
        const std::size_t sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            std::size_t e = head.find("\r\n", at);
            // The last header has no line break after it, so it runs to the end of the head.
            if (e == std::string::npos) e = head.size();
            const std::string line = head.substr(at, e - at);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // The cast to unsigned char is needed because tolower is undefined for negative
                // values.
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                r.headers.emplace_back(std::move(name), std::move(value));
            }
            // After the last line this passes the end of the head, which stops the loop.
            at = e + 2;
        }
        return r;
    }

    int status_;
    std::string extra_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the accept and connection threads read it.
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    std::vector<std::thread> conn_threads_;  // touched by the accept thread only, joined after it
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_; readers are handed copies.
    std::vector<SinkRequest> requests_;
};

// The records written to the process's log file since the given size.
inline std::string read_log_from(const std::string& path, std::size_t from = 0) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    // Checking the offset first avoids the exception substr throws for a start past the end; a
    // file that has not grown gives "".
    return from < s.size() ? s.substr(from) : std::string{};
}

}  // namespace ruze::test
