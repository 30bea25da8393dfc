// Datagram spacing on loopback: frames of a 30 fps raw stream (packets and FEC 4 parity as the
// sender builds them) go through the fan-out on one sender timeline to a receiver socket, which
// takes the kernel's receive time of every datagram. Prints the gaps between datagrams and the
// span of every window of 128 consecutive datagrams (the fastest one beside the floor of 112 x
// 13.4 us), beside the ideal schedule (one datagram per spacing) and, on the same machine in the
// same run, datagrams sent one by one with a spin of 13.4 us after each.
//
//   qzm_pacing_bench [seconds]   (default 10 s per size)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "qzm/qzm_control.h"
#include "qzm/qzm_packets.h"

namespace {

using Clock = std::chrono::steady_clock;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())))];
}

struct Row {
  size_t datagrams = 0, windows = 0, short_windows = 0;
  double gap_p50 = 0, fastest_us = 0, window_p50 = 0, spacing_us = 0;
};

// Sends one frame's list to the target; `line` is the sender's video timeline.
using SendFn = void (*)(int fd, const std::vector<ruze::qzm::QzmPeerAddr>& targets,
                        const ruze::qzm::QzmPacketList& list,
                        ruze::qzm::QzmPaceClock& line);

void fan_out(int fd, const std::vector<ruze::qzm::QzmPeerAddr>& targets, const ruze::qzm::QzmPacketList& list,
             ruze::qzm::QzmPaceClock& line) {
  ruze::qzm::qzm_fan_out(fd, targets, list, 33'333'333, &line);
}

// The reference: each datagram on its own, then a spin until 13.4 us after it began.
void one_by_one(int fd, const std::vector<ruze::qzm::QzmPeerAddr>& targets, const ruze::qzm::QzmPacketList& list,
                ruze::qzm::QzmPaceClock&) {
  for (size_t i = 0; i < list.size(); ++i) {
    const auto t0 = Clock::now();
    auto p = list[i];
    ::sendto(fd, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&targets[0].ss), targets[0].len);
    while (Clock::now() - t0 < std::chrono::nanoseconds(ruze::qzm::kQzmPacketGapNs)) {
    }
  }
}

Row run(const char* what, uint32_t width, uint32_t height, double seconds, SendFn send) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  int big = 64 << 20, on = 1;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  timeval tv{0, 300'000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::vector<int64_t> arrivals;  // kernel receive instants, ns
  arrivals.reserve(4'000'000);
  std::atomic<bool> sending{true};
  std::thread receiver([&] {
    uint8_t buf[2048];
    alignas(cmsghdr) char control[256];
    while (true) {
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(rx, &m, 0);
      if (n < 0) {
        if (!sending.load()) return;
        continue;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          arrivals.push_back(int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
        }
      }
    }
  });

  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<ruze::qzm::QzmPeerAddr> targets{ruze::qzm::QzmPeerAddr::from(reinterpret_cast<sockaddr*>(&a), len)};
  std::vector<uint8_t> frame(size_t(width) * height * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 2654435761u >> 13);
  constexpr uint64_t p30 = 33'333'333;
  ruze::qzm::QzmPaceClock line;
  const auto t0 = Clock::now();
  const int frames = int(seconds * 30);
  size_t per_frame = 0;
  for (int k = 0; k < frames; ++k) {
    std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(uint64_t(k) * p30));
    auto data = ruze::qzm::packetize_video_frame(1, uint32_t(k), uint64_t(k) * p30, frame, false, 0);
    data->append(ruze::qzm::build_parity_packets(*data, 4, 1, uint32_t(k), uint64_t(k) * p30));
    per_frame = data->size();
    send(tx, targets, *data, line);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sending = false;
  receiver.join();
  ::close(tx);
  ::close(rx);

  Row r;
  r.datagrams = arrivals.size();
  r.spacing_us = double(ruze::qzm::qzm_pacing_span_ns(per_frame, p30)) / double(per_frame) / 1000.0;
  std::vector<double> gaps, windows;
  for (size_t i = 1; i < arrivals.size(); ++i) gaps.push_back(double(arrivals[i] - arrivals[i - 1]) / 1000.0);
  const double floor_us = 112 * ruze::qzm::kQzmPacketGapNs / 1000.0;
  // Windows within a frame's run of datagrams (a window across the pause between two frames is
  // longer anyway; counting them would only flatter the figures).
  for (size_t i = 0; i + 127 < arrivals.size(); ++i) {
    const double span = double(arrivals[i + 127] - arrivals[i]) / 1000.0;
    if (span > 30'000) continue;
    windows.push_back(span);
    if (span < floor_us) ++r.short_windows;
  }
  r.windows = windows.size();
  r.gap_p50 = pct(gaps, 50);
  r.fastest_us = windows.empty() ? 0 : *std::min_element(windows.begin(), windows.end());
  r.window_p50 = pct(windows, 50);
  std::printf("  %-22s %4ux%-4u %5zu dgrams/frame  spacing %5.2f us  received %8zu  gap p50 %6.2f us  "
              "128-window p50 %8.1f fastest %8.1f us  under %.1f: %zu of %zu\n",
              what, width, height, per_frame, r.spacing_us, r.datagrams, r.gap_p50, r.window_p50, r.fastest_us, floor_us,
              r.short_windows, r.windows);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  // The application's pacing threads run SCHED_FIFO where the system allows it; so does this one.
  sched_param sp{};
  sp.sched_priority = 10;
  const bool fifo = ::sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
  std::printf("sending thread: %s\n", fifo ? "SCHED_FIFO 10" : "normal (SCHED_FIFO refused)");
  std::printf("raw NV12 frames at 30 fps with FEC 4 through the fan-out on one timeline to a loopback receiver, "
              "%.0f s each\n", seconds);
  const double ideal = 127 * ruze::qzm::kQzmPacketGapNs / 1000.0;
  std::printf("  ideal schedule, one datagram per 13.4 us: gap 13.40 us, every 128-window %.1f us "
              "(floor 112 x 13.4 = %.1f us)\n",
              ideal, 112 * ruze::qzm::kQzmPacketGapNs / 1000.0);
  run("fan-out", 1280, 720, seconds, fan_out);
  run("reference: one by one", 1280, 720, seconds, one_by_one);
  run("fan-out", 1920, 1080, seconds, fan_out);
  std::printf("  (1080p with FEC 4 does not fit a frame period at 13.4 us: its list is spread over 90 %% of the "
              "period, so its spacing is shorter)\n");
  return 0;
}
