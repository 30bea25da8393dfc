#pragma once
// Internals shared by the sender and its control thread (also driven
// directly by the fuzz target).
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qzm/qzm_sender.h"
#include "qzm/qzm_shm.h"

namespace ruze {

struct QzmPeerAddrHash {
  size_t operator()(const QzmPeerAddr& a) const;
};

inline constexpr size_t kQzmMaxReceivers = 16;
inline constexpr size_t kQzmMaxTexts = 256;
inline constexpr auto kQzmExpiry = std::chrono::seconds(10);
// A pending entry that has not returned its token by then is dropped, so
// unanswered hellos cannot hold the receiver slots.
inline constexpr auto kQzmPendingExpiry = std::chrono::seconds(3);
inline constexpr auto kQzmReceivePhase = std::chrono::milliseconds(250);
inline constexpr auto kQzmStopCheck = std::chrono::milliseconds(10);
inline constexpr size_t kQzmCtrlBuffer = 512;

// A sender's video timeline: the instant the spacing of the last frame's datagrams
// ends. Frames are scheduled on it back to back, so the time spent between two
// frame calls (copying into the ring, building the packets) is not added to the
// spacing: a list that starts after the timeline has run out sends its first
// rounds faster, at most twice the rate, until it is back on the timeline, and
// never more than kQzmCatchUpCredit ahead of the plain spacing from its start.
// Over any stretch of time the datagrams of a timeline keep one per 13.4 us on
// average, with at most kQzmCatchUpCredit's worth of packets early.
inline constexpr auto kQzmCatchUpCredit = std::chrono::microseconds(2000);

struct QzmPaceClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point next{};  // end of the spacing reserved so far
};

struct QzmSharedState {
  ~QzmSharedState();

  std::vector<uint8_t> stream_info;
  int data_fd = -1;
  uint16_t data_port = 0;
  uint16_t ctrl_port = 0;
  std::string name;

  std::mutex map_mu;
  std::unordered_map<QzmPeerAddr, QzmReceiverEntry, QzmPeerAddrHash> receivers;

  mutable std::mutex list_mu;
  std::vector<QzmReceiverInfo> published;

  std::mutex shm_mu;
  std::unique_ptr<QzmShmProducer> shm;

  std::mutex text_mu;
  std::deque<QzmReceiverText> texts;

  uint32_t stream_id = 0;
  std::atomic<uint32_t> frame_counter{0};
  std::atomic<uint32_t> audio_counter{0};
  std::atomic<uint32_t> udp_count{0};
  std::atomic<uint32_t> shm_count{0};
  std::atomic<uint32_t> udp_latency{0};
  std::atomic<uint32_t> shm_latency{0};
  std::atomic<uint64_t> send_errors{0};
  uint64_t frame_period_ns = 33'333'333;
  QzmPaceClock video_pace;  // the frames' datagrams (raw and encoded)
  uint8_t compress = 0;
  uint8_t fec_n = 0;
  bool shm_available = false;
  std::atomic<bool> running{true};
};

struct QzmShmReaderEntry {
  std::chrono::steady_clock::time_point last_seen;
  uint32_t latency_us = 0;
};

class QzmControlLoop {
 public:
  QzmControlLoop(int ctrl_fd, std::vector<uint8_t> announce, std::shared_ptr<QzmSharedState> state);
  ~QzmControlLoop();
  QzmControlLoop(const QzmControlLoop&) = delete;
  QzmControlLoop& operator=(const QzmControlLoop&) = delete;

  void run();  // until `running` is cleared
  void announce();
  void expire(std::chrono::steady_clock::time_point now);
  void receive_phase();
  void publish();
  // One datagram that arrived at the control socket from `from`.
  void handle_datagram(const uint8_t* data, size_t len, const QzmPeerAddr& from,
                       std::chrono::steady_clock::time_point now);

  // Sends `data` to `to` from the control socket; errors are ignored.
  void send_ctrl(const std::vector<uint8_t>& data, const QzmPeerAddr& to);

 private:
  bool is_local(const QzmPeerAddr& a) const;
  void handle_hello(const uint8_t* data, size_t len, const QzmPeerAddr& from, std::chrono::steady_clock::time_point now);
  void handle_text(const uint8_t* data, size_t len, const QzmPeerAddr& from);
  void handle_echo(const uint8_t* data, size_t len, const QzmPeerAddr& from);

  int ctrl_fd_;
  std::vector<uint8_t> announce_;
  std::shared_ptr<QzmSharedState> state_;
  std::unordered_map<QzmPeerAddr, QzmShmReaderEntry, QzmPeerAddrHash> shm_readers_;
  std::vector<QzmPeerAddr> local_addrs_;  // the machine's own addresses (port 0)
};

// Packet spacing of the fan-out: one packet per 13.4 us to each receiver, unless a
// list would then take more than 90 % of a frame period; such a list is spread
// evenly over that 90 % instead, so a large raw frame still leaves once per period.
inline constexpr uint64_t kQzmPacketGapNs = 13'400;
uint64_t qzm_frame_period_ns(uint32_t fps_num, uint32_t fps_den);
// Time over which `packets` datagrams are paced.
uint64_t qzm_pacing_span_ns(size_t packets, uint64_t frame_period_ns);

// When each round of one list is due, from the instant its call began.
struct QzmRoundSchedule {
  std::chrono::steady_clock::time_point start;   // the call's start
  std::chrono::steady_clock::time_point origin;  // the timeline's instant for round 0
  uint64_t span_ns = 0;
  size_t rounds = 0;
  std::chrono::steady_clock::time_point due(size_t round) const;
  std::chrono::steady_clock::time_point end() const { return origin + std::chrono::nanoseconds(span_ns); }
};

// The schedule of a list starting at `now`: on the timeline when one is given
// (which it then advances past the list), else from `now` with plain spacing.
QzmRoundSchedule qzm_schedule_rounds(QzmPaceClock* timeline, std::chrono::steady_clock::time_point now,
                                     size_t packets, uint64_t frame_period_ns);

// Sends every packet to every target, in rounds: round i is due as its schedule
// says (an absolute schedule: a late round is sent at once and the next keeps its
// time), and the rounds due within 200 us leave in one batched call, the thread
// sleeping in between. Without a timeline the call returns after the whole span,
// so back-to-back lists keep the spacing; on a timeline it returns after the last
// round, and the next list keeps the spacing by the timeline. A refused datagram
// is skipped (lost for that receiver) and counted; the result is that count.
uint64_t qzm_fan_out(int fd, const std::vector<QzmPeerAddr>& targets, const QzmPacketList& packets,
                     uint64_t frame_period_ns, QzmPaceClock* timeline = nullptr);

// A fresh challenge token from the system's random source; never 0.
uint64_t qzm_new_token();

}  // namespace ruze
