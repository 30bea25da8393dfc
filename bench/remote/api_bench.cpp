// Figures of the remote-control server on loopback, each beside a reference from the same run:
//  1. /start/{id} round trip vs a GET of a route with no effect (keep-alive, 1,000 each);
//  2. /files range reads of a large file vs a plain pread loop over the same bytes;
//  3. WebSocket fan-out: /start until its text reached all 64 clients.
// Usage: remote_api_bench [--file-mb N] (default 1024).
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "../../tests/remote/remote_test_util.h"

using namespace ruze;
using namespace ruze::test;
using Clock = std::chrono::steady_clock;

namespace {

// The vector is taken by value, so sorting leaves the caller's samples alone. It must hold at
// least one sample, since size() - 1 and back() have no meaning on an empty one.
void print_latency(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    // A quantile is the sorted sample at index q * n, cut to a whole number and capped at the
    // last: with n = 1000, p50 is us[500] and p99 is us[990].
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    std::printf("%-44s p50 %8.1f us  p99 %8.1f us  max %8.1f us  (n=%zu)\n", what, at(0.5), at(0.99), us.back(),
                us.size());
}

// All n requests go over one connection, opened before the first clock reading, so no sample
// includes a TCP connect.
std::vector<double> round_trips(std::uint16_t port, const std::string& target, int n) {
    int fd = connect_loopback(port);
    // With Nagle's algorithm off, a small request goes out at once instead of waiting for earlier
    // data to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<double> us;
    // Lives outside the loop so that what read_reply leaves in it is there for the next reply on
    // this connection.
    std::string left;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        send_all(fd, req);
        read_reply(fd, false, &left);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t file_mb = 1024;
    // The bound i + 1 < argc means a trailing --file-mb with no value is ignored and the default
    // stays.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--file-mb") file_mb = std::stoull(argv[i + 1]);

    TempDir tmp(true);
    ApiFixture f;
    model::MediaItem m;
    m.id = "8f0e2a44-3c1d-4b7e-9a51-0d6c2b9e7f10";
    m.name = "Clip";
    m.local_path = tmp.path() + "/big.bin";
    f.state().media = {m};
    // The outputs' queues are drained as a worker would.
    std::atomic<bool> stop{false};
    // Runs through all three parts. The wait on the ndi queue is limited to 5 ms, so the loop gets
    // back to the other queue and to the stop flag.
    std::thread drain([&] {
        while (!stop) {
            f.api.ndi.commands->receive_until(Clock::now() + std::chrono::milliseconds(5));
            while (f.api.qzm_program.commands->try_receive()) {
            }
        }
    });

    // 1. Round trips.
    round_trips(f.port(), "/list/scene", 100);  // warm-up
    print_latency("GET /start (preview resume, no effect)", round_trips(f.port(), "/start", 1000));
    print_latency("GET /start/{id} (fires the clip)", round_trips(f.port(), "/start/" + m.id, 1000));

    // 2. Range reads.
    {
        int fd = ::open(m.local_path->c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // Blocks are 1 MiB, so file_mb counts binary megabytes: 1024 gives 1,073,741,824 bytes.
        std::vector<char> block(1 << 20, 'r');
        for (std::uint64_t i = 0; i < file_mb; ++i)
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
        ::fsync(fd);
        ::close(fd);
        const std::uint64_t size = file_mb << 20, range = 16 << 20;
        auto t0 = Clock::now();
        int rfd = ::open(m.local_path->c_str(), O_RDONLY);
        std::vector<char> buf(64 << 10);
        std::uint64_t got = 0;
        // pread returns 0 at the end of the file and -1 on an error; both end the loop, and got
        // holds the bytes really read.
        while (true) {
            ssize_t n = ::pread(rfd, buf.data(), buf.size(), static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        ::close(rfd);
        const double plain = std::chrono::duration<double>(Clock::now() - t0).count();

        int s = connect_loopback(f.port());
        const std::string url = "/files" + *m.local_path;
        std::string left;
        std::uint64_t served = 0;
        t0 = Clock::now();
        for (std::uint64_t first = 0; first < size; first += range) {
            // HTTP range ends are inclusive, hence the - 1. With a 20 MB file the requests are
            // 0-16777215 and 16777216-20971519, the second cut short by min.
            const std::uint64_t last = std::min(size, first + range) - 1;
            send_all(s, "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(first) + "-" +
                            std::to_string(last) + "\r\n\r\n");
            served += read_reply(s, false, &left).body.size();
        }
        const double http = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(s);
        // The rate uses decimal megabytes and the total binary ones: 1024 MB served in 2 s prints
        // as about 537 MB/s.
        std::printf("%-44s %8.0f MB/s  (%llu MB in 16 MB ranges)\n", "/files range reads", served / 1e6 / http,
                    static_cast<unsigned long long>(served >> 20));
        std::printf("%-44s %8.0f MB/s  (same bytes, 64 KiB preads)\n", "reference: plain read loop", got / 1e6 / plain);
    }

    // 3. Fan-out to 64 clients.
    {
        const std::string headers =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        std::vector<int> clients;
        for (int i = 0; i < 64; ++i) {
            int c = connect_loopback(f.port());
            send_all(c, headers);
            std::string left;
            read_reply(c, true, &left);
            clients.push_back(c);
        }
        while (f.api.events->subscribers() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The 2 is the WebSocket frame header: server frames carry no mask, and a payload of up to
        // 125 bytes has its length in the second byte. A longer text needs a larger header, and
        // this count must then change. The sum must also fit the 256-byte buffers below.
        const std::size_t text_len = remote::play_event_text(m.id).size() + 2;
        std::vector<double> us, ref;
        int ctl = connect_loopback(f.port());
        std::string left;
        for (int round = 0; round < 200; ++round) {
            auto t0 = Clock::now();
            send_all(ctl, "GET /start/" + m.id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            // Reading the clients one after another still times the slowest, as frames that came
            // earlier wait in their sockets. Each read stops at exactly one frame, so the next
            // round starts on a frame boundary.
            for (int c : clients) {
                char buf[256];
                std::size_t have = 0;
                while (have < text_len) {
                    ssize_t n = ::recv(c, buf + have, text_len - have, 0);
                    if (n <= 0) return 1;
                    have += static_cast<std::size_t>(n);
                }
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            // The HTTP reply is read after the sample is taken, so it adds nothing to the figure,
            // but it must be consumed before the next request on this connection.
            read_reply(ctl, false, &left);
            // Reference: the same 64 texts written straight into one socket pair each.
            int sv[2];
            ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            // The clock starts once the pair is open. The 64 copies pass through it in turn, each
            // read back before the next is written.
            auto r0 = Clock::now();
            char buf[256];
            for (int c = 0; c < 64; ++c) {
                (void)!::write(sv[0], buf, text_len);
                (void)!::read(sv[1], buf, text_len);
            }
            ref.push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
            ::close(sv[0]);
            ::close(sv[1]);
        }
        ::close(ctl);
        print_latency("/start until all 64 WebSocket clients have it", us);
        print_latency("reference: 64 writes+reads on socket pairs", ref);
        for (int c : clients) ::close(c);
    }
    // The thread uses the fixture and this flag by reference, so it has to be joined before main's
    // locals are destroyed.
    stop = true;
    drain.join();
    return 0;
}
