#pragma once
// Internals shared by the sender and its control thread (also driven
// directly by the fuzz target).
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qzm/qzm_sender.h"
#include "qzm/qzm_shm.h"

namespace ruze::qzm {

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
// ends. Frames are scheduled on it back to back: a frame called before the timeline has
// run out waits for it, so the datagrams of two frames never crowd together; one called
// after it starts from its call.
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

// At no instant have more than this many rounds (one packet to every receiver) left
// ahead of their place on the schedule, so a batch of them may go in one sendmmsg; a
// round that finds itself late is sent then and moves the rest of the schedule with it,
// so a late list never leaves as a burst.
inline constexpr size_t kQzmMaxAhead = 16;
// Rounds per wake-up of the sending thread, which sleeps between batches.
inline constexpr size_t kQzmBatchRounds = 8;

// When the rounds of one list may leave: round i is due at origin + i x span / rounds.
// The origin is the timeline's instant (or the call's, when that is later, or when
// there is no timeline); the timeline is advanced past the list at once, so that a
// list from another thread queues behind it.
class QzmListPacer {
 public:
  QzmListPacer(QzmPaceClock* timeline, std::chrono::steady_clock::time_point now, size_t rounds,
               uint64_t frame_period_ns);
  ~QzmListPacer();
  QzmListPacer(const QzmListPacer&) = delete;
  QzmListPacer& operator=(const QzmListPacer&) = delete;

  // How many of the next rounds leave at `now` (counted as sent): those due by now plus
  // kQzmMaxAhead spacings. A call after its next round's due time first moves the rest
  // of the schedule to now.
  size_t release(std::chrono::steady_clock::time_point now);
  // The released rounds have left, the last of them at `now`: when that is after the first
  // one's due time (the send was held up), the schedule moves so that they left on it, and
  // the rounds behind do not follow the late ones closer than the spacing allows.
  void left(std::chrono::steady_clock::time_point now);
  // When the next batch of kQzmBatchRounds rounds (or the rest) may leave, its first
  // one not late.
  std::chrono::steady_clock::time_point wake() const;
  bool done() const { return sent_ == rounds_; }
  size_t sent() const { return sent_; }
  // Where round i is due now (after the moves so far).
  std::chrono::steady_clock::time_point due(size_t round) const;
  // The end of the list's spacing: one spacing after its last round.
  std::chrono::steady_clock::time_point end() const { return due(rounds_); }

 private:
  QzmPaceClock* timeline_;
  std::chrono::steady_clock::time_point origin_;
  uint64_t span_ns_ = 0;
  size_t rounds_ = 0;
  size_t sent_ = 0;
  size_t released_from_ = 0;  // the first round of the last release
};

// Sends every packet to every target, in rounds, as a QzmListPacer releases them,
// each release in one batched call, the thread sleeping in between. Without a
// timeline the call returns after the whole span,
// so back-to-back lists keep the spacing; on a timeline it returns after the last
// round, and the next list keeps the spacing by the timeline. A refused datagram
// is skipped (lost for that receiver) and counted; the result is that count.
uint64_t qzm_fan_out(int fd, std::span<const QzmPeerAddr> targets, const QzmPacketList& packets,
                     uint64_t frame_period_ns, QzmPaceClock* timeline = nullptr);

// A fresh challenge token from the system's random source; never 0.
uint64_t qzm_new_token();

}  // namespace ruze::qzm
