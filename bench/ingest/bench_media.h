// What the ingest benchmarks share: media made with ffmpeg, a file's bytes, and a throttled HTTP
// server on 127.0.0.1 for the downloads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruze::bench {

// Runs ffmpeg with the arguments (quietly, overwriting); false, with its errors printed, when it fails.
inline bool make(const std::vector<std::string>& args) {
    core::ToolCommand c;
    c.program = "ffmpeg";
    c.args = {"-hide_banner", "-loglevel", "error", "-y"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.err = core::Stream::Capture;
    core::ToolRun r = core::run_tool(c);
    if (!r.succeeded()) std::fprintf(stderr, "ffmpeg: %s\n", r.err.c_str());
    return r.succeeded();
}

// The whole file is read in binary, byte for byte. A file that can't be opened gives an empty
// string rather than an error, because the iterator on a failed stream is at its end from the
// start.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every GET gets the same body, in 32 KB slices 100 ms apart (about 320 KB/s per link), so that
// the downloads last through the measurements.
class ThrottledServer {
public:
    explicit ThrottledServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // The zeroed address left the port at 0, so the kernel picked a free one at bind;
        // getsockname reads it back for url() to use.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The flag is tested whether or not accept4 gave a connection: at shutdown it
                // returns with an error, and a client that got in at that moment still has to be
                // closed.
                if (stopping_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                if (c < 0) continue;
                std::lock_guard lock(mutex_);
                handlers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    // The order matters: the flag is set before the shutdown that wakes accept4, so the acceptor
    // sees it and leaves. Joining the acceptor first means no handler can be added while the
    // handlers are joined, which is why that loop takes no lock. The socket is closed last, when
    // no thread uses its number any more.
    ~ThrottledServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : handlers_) t.join();
        ::close(fd_);
    }
    std::string url(int i) const { return url("/dl" + std::to_string(i) + ".mp4"); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void serve(int c) {
        std::string req;
        char buf[4096];
        // A request may arrive in pieces, so reading goes on to the blank line that ends its
        // headers, or until the client closes or an error comes.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t k = ::recv(c, buf, sizeof buf, 0);
            if (k <= 0) break;
            req.append(buf, static_cast<std::size_t>(k));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
        bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        // Other methods, such as HEAD, get the headers with the full length but no body.
        const bool get = req.rfind("GET ", 0) == 0;
        // A body of 100,000 bytes goes out as three slices of 32,768 and one of 1,696, with a
        // pause after each, so it takes at least 400 ms. A failed or short send ends the loop, as
        // does the server stopping.
        for (std::size_t off = 0; ok && get && off < body_.size() && !stopping_; off += 32768) {
            const std::size_t n = std::min<std::size_t>(32768, body_.size() - off);
            ok = ::send(c, body_.data() + off, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(c);
    }
    std::string body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> handlers_;
};

}  // namespace ruze::bench
