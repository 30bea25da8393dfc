/*
 * Builds one output stream's sender and carries its frames to two kinds of reader. create() opens
 * the ring for raw video, binds a data and a control UDP socket and starts the control thread,
 * which shares one QzmSharedState with the handle. A raw frame goes into the ring first; if UDP
 * receivers exist, it is then cut into datagrams in a borrowed scratch list, given parity and
 * paced out to the validated ones. The ring, the receiver map, the published list and the texts
 * each have their own mutex, so a slow paced send does not hold up the rest.
 */
#include "qzm/qzm_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lz4.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "qzm/qzm_control.h"
#include "qzm/qzm_log.h"

namespace ruze::qzm {

using Clock = std::chrono::steady_clock;

// ---- QzmPeerAddr -------------------------------------------------------------

QzmPeerAddr QzmPeerAddr::from(const sockaddr* sa, socklen_t len) {
  // For the two IP families the copy size comes from the family and not from `len`, so `sa` must
  // point to a whole sockaddr_in or sockaddr_in6. Other families are cut to what `ss` can hold.
  QzmPeerAddr a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(&a.ss, sa, sizeof(sockaddr_in));
    a.len = sizeof(sockaddr_in);
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(&a.ss, sa, sizeof(sockaddr_in6));
    a.len = sizeof(sockaddr_in6);
  } else {
    size_t n = std::min<size_t>(len, sizeof a.ss);
    std::memcpy(&a.ss, sa, n);
    a.len = socklen_t(n);
  }
  return a;
}

// IP addresses match on family, port and address alone. Padding, the IPv6 flow label and the scope
// id are left out, so differences there do not make a second peer.
bool QzmPeerAddr::operator==(const QzmPeerAddr& o) const {
  if (ss.ss_family != o.ss.ss_family) return false;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    auto* b = reinterpret_cast<const sockaddr_in*>(&o.ss);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&o.ss);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  // The lengths are compared first, so memcmp covers the same number of bytes on both sides.
  return len == o.len && std::memcmp(&ss, &o.ss, len) == 0;
}

// A family other than the two IP ones leaves the zeroed buffer alone and gives an empty string.
std::string QzmPeerAddr::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The brackets keep the port apart from the colons of an IPv6 address. Any other family is read as
// IPv4, so a default-made address gives ":0".
std::string QzmPeerAddr::full_text() const {
  if (ss.ss_family == AF_INET6) {
    return "[" + ip_text() + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port));
  }
  return ip_text() + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port));
}

bool QzmPeerAddr::is_loopback() const {
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  }
  return false;
}

// ---- the sender ----------------------------------------------------------------

// The packet lists the frames are built in, kept from frame to frame: a 1080p raw frame's
// datagrams are over 3 MB, and a list made per frame would fault in and free that much on the
// sending thread every frame. Three are kept, as many as may send at once (a clip's send thread,
// the task's own frames and the held picture's sender); a fourth at the same time gets a list of
// its own, freed after. A sender of pictures makes them whole at its creation, for a raw frame of
// its size; one grown past that later (an access unit larger than a raw frame) keeps its growth.
struct QzmScratch {
  QzmPacketList list;
  std::vector<uint8_t> lz4;  // the compressed frame, when the sender compresses
};

// Lends lists by moving ownership: the mutex guards only the vector, and a borrower fills its list
// without a lock. A list that is not given back is replaced by a fresh, unprepared one on a later
// take().
class QzmScratchLists {
 public:
  static constexpr size_t kKept = 3;
  QzmScratchLists() { free_.reserve(kKept); }
  // Makes the kept lists now, with room for `packets` datagrams of `bytes` in all (and an LZ4
  // block of `lz4_bytes`), every page written once.
  void prepare(size_t packets, size_t bytes, size_t lz4_bytes) {
    std::lock_guard lock(mu_);
    while (free_.size() < kKept) {
      auto made = std::make_unique<QzmScratch>();
      made->list.prepare(packets, bytes);
      made->lz4.resize(lz4_bytes);
      free_.push_back(std::move(made));
    }
  }
  std::unique_ptr<QzmScratch> take() {
    std::lock_guard lock(mu_);
    // Also the first path of an audio-only sender, for which create() prepares nothing; its list
    // is kept once it comes back.
    if (free_.empty()) return std::make_unique<QzmScratch>();
    auto list = std::move(free_.back());
    free_.pop_back();
    return list;
  }
  void give_back(std::unique_ptr<QzmScratch> list) {
    std::lock_guard lock(mu_);
    // When three are already kept, the extra list is freed with the parameter, after the lock has
    // been released.
    if (free_.size() < kKept) free_.push_back(std::move(list));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<QzmScratch>> free_;
};

// Shared by the copies of a handle. The control thread is handed the state and not the Owner, so
// it cannot keep the Owner alive, and the last handle's end still reaches the destructor.
struct QzmSender::Owner {
  std::shared_ptr<QzmSharedState> state;
  QzmScratchLists scratch;
  std::thread control;
  std::mutex join_mu;
  void stop_and_join() {
    // The flag must fall before the join, or the join would wait for a loop that was never told to
    // stop.
    state->running.store(false);
    std::lock_guard lock(join_mu);
    // A second caller waits on join_mu and then finds the thread no longer joinable. The id check
    // is there because a thread that joins itself gets an exception.
    if (control.joinable() && control.get_id() != std::this_thread::get_id()) control.join();
  }
  ~Owner() { stop_and_join(); }
};

QzmSharedState* QzmSender::state() const { return owner_->state.get(); }

namespace {

// Mixes the process id with the 100 ns tick inside the current second. With pid 0x1234 and a clock
// ending in 123456789 ns, n is 123456700 (0x075bccbc), the pid part is 0x12340012 and the id is
// 0x156fccae. The largest n, 999999900, fits in 32 bits.
uint32_t make_stream_id() {
  uint32_t pid = uint32_t(getpid());
  uint64_t ns = qzm_wall_clock_ns();
  uint32_t n = ns == 0 ? 0 : uint32_t(((ns / 100) % 10'000'000ULL) * 100);
  return (pid << 16) ^ (pid >> 8) ^ n;
}

// sin_port stays zero, so the kernel picks a free port. `port` is only set to 0 here; local_port()
// reads the real number afterwards.
int bind_udp_any(std::string& err, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Taken before close(), which may overwrite errno.
    err = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  port = 0;
  return fd;
}

bool local_port(int fd, uint16_t& port, std::string& err) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    err = std::strerror(errno);
    return false;
  }
  port = ntohs(a.sin_port);
  return true;
}

}  // namespace

std::variant<QzmSender, QzmError> QzmSender::create(QzmSenderConfig cfg) {
  // The wire fields are 16 bits: a larger size would silently wrap.
  if (cfg.width > 65535 || cfg.height > 65535) {
    return QzmError{"frame size " + std::to_string(cfg.width) + "x" + std::to_string(cfg.height) +
                    " out of range (max 65535)"};
  }
  auto state = std::make_shared<QzmSharedState>();
  state->stream_id = make_stream_id();
  state->name = cfg.name;
  state->compress = cfg.compress;
  state->fec_n = cfg.fec_n;
  state->frame_period_ns = qzm_frame_period_ns(cfg.fps_num, cfg.fps_den);

  if (cfg.codec == 0) {
    // A null ring is no error: the sender goes on with UDP alone and shm_available stays unset.
    state->shm = QzmShmProducer::open(cfg.name, cfg.width, cfg.height, cfg.fps_num, cfg.fps_den, cfg.audio_only);
    if (state->shm) {
      state->shm_available = true;
      qzm_log(QzmLogLevel::Info, "[QZM] SHM transport ready for '" + cfg.name + "'");
    }
  }
  // On a socket failure `state` is released, which closes the data socket
  // and the ring (it then reads as ended).
  std::string err;
  uint16_t port = 0;
  int data_fd = bind_udp_any(err, port);
  if (data_fd < 0) return QzmError{"bind data socket: " + err};
  state->data_fd = data_fd;
  // With a full socket buffer a send now fails at once instead of blocking the thread that
  // delivers the frame.
  int fl = fcntl(data_fd, F_GETFL);
  if (fl >= 0) fcntl(data_fd, F_SETFL, fl | O_NONBLOCK);
  if (!local_port(data_fd, state->data_port, err)) return QzmError{"data local_addr: " + err};

  int ctrl_fd = bind_udp_any(err, port);
  if (ctrl_fd < 0) return QzmError{"bind ctrl socket: " + err};
  // The state does not hold ctrl_fd, so releasing the state would not close it; this path has to
  // do so itself.
  if (!local_port(ctrl_fd, state->ctrl_port, err)) {
    ::close(ctrl_fd);
    return QzmError{"ctrl local_addr: " + err};
  }
  // 250 ms: a blocking receive on the control socket returns even when nothing arrives, so a quiet
  // link cannot hold the thread in one call for good.
  timeval tv{0, 250000};
  setsockopt(ctrl_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Kept in the state because end_qzm_stream() sends the same packet again.
  state->stream_info =
      build_stream_info_packet(state->stream_id, cfg.width, cfg.height, cfg.fps_num, cfg.fps_den, cfg.codec);
  auto announce = build_announce_packet(state->stream_id, state->ctrl_port, cfg.name, cfg.audio_only);

  auto owner = std::make_shared<Owner>();
  owner->state = state;
  if (!cfg.audio_only) {
    // A raw frame of the sender's size; an access unit of it is smaller but for rare ones.
    const size_t frame = size_t(cfg.width) * cfg.height * 3 / 2;
    const QzmFrameRoom room = qzm_video_frame_room(frame, cfg.fec_n);
    // LZ4_compressBound takes an int and has no useful answer above LZ4_MAX_INPUT_SIZE, so larger
    // frames get no block in advance. A 1920x1080 frame is 3110400 bytes, far below that.
    const bool lz4_blocks = cfg.codec == 0 && cfg.compress && frame <= size_t(LZ4_MAX_INPUT_SIZE);
    const size_t lz4 = lz4_blocks ? size_t(LZ4_compressBound(int(frame))) : 0;
    owner->scratch.prepare(room.packets, room.bytes, lz4);
  }
  auto loop = std::make_shared<QzmControlLoop>(ctrl_fd, std::move(announce), state);
  try {
    // The lambda holds a shared_ptr to the loop, which keeps it alive until run() returns, after
    // create() has dropped its own.
    owner->control = std::thread([loop] { loop->run(); });
  } catch (const std::system_error& e) {
    return QzmError{std::string("start control thread: ") + e.what()};
  }

  char sid[16];
  std::snprintf(sid, sizeof sid, "0x%08x", state->stream_id);
  qzm_log(QzmLogLevel::Info, "[QZM] sender '" + cfg.name + "' ready at " + std::to_string(cfg.width) + "x" +
                                 std::to_string(cfg.height) + ", data_port=" + std::to_string(state->data_port) +
                                 ", ctrl_port=" + std::to_string(state->ctrl_port) + ", stream_id=" + sid);
  return QzmSender(std::move(owner));
}

void QzmSender::send_to_receivers(const QzmPacketList& packets) const { send_paced(packets, nullptr); }

void QzmSender::send_paced(const QzmPacketList& packets, QzmPaceClock* timeline) const {
  QzmSharedState* s = state();
  // On the stack: the map holds at most kQzmMaxReceivers entries, and a send allocates nothing.
  std::array<QzmPeerAddr, kQzmMaxReceivers> targets;
  size_t count = 0;
  {
    // The targets are copied under the lock and the lock is dropped before the paced send, so the
    // map is free while the datagrams go out.
    std::lock_guard lock(s->map_mu);
    for (const auto& [addr, e] : s->receivers) {
      if (e.validated && count < targets.size()) targets[count++] = e.addr;
    }
  }
  if (count == 0) return;
  size_t errors = qzm_fan_out(s->data_fd, {targets.data(), count}, packets, s->frame_period_ns, timeline);
  if (errors) s->send_errors.fetch_add(errors);
}

void QzmSender::send_video(uint64_t timestamp_ns, std::span<const uint8_t> frame, bool compress,
                           uint8_t flags) const {
  QzmSharedState* s = state();
  // Taken before packetizing, so a frame refused as too large still uses up its number.
  uint32_t seq = s->frame_counter.fetch_add(1);
  auto scratch = owner_->scratch.take();
  QzmPacketList* list = &scratch->list;
  if (!packetize_video_frame_into(*list, s->stream_id, seq, timestamp_ns, frame, compress, flags, s->fec_n,
                                  &scratch->lz4)) {
    qzm_log(QzmLogLevel::Error, "[QZM] frame of " + std::to_string(frame.size()) +
                                    " bytes needs more than 65535 packets; not sent");
    owner_->scratch.give_back(std::move(scratch));
    return;
  }
  // list->size() is read before anything is appended, so it counts data packets only and parity
  // never covers parity.
  append_parity_packets(*list, list->size(), s->fec_n, s->stream_id, seq, timestamp_ns);
  send_paced(*list, &s->video_pace);
  owner_->scratch.give_back(std::move(scratch));
}

void QzmSender::send_audio(uint64_t timestamp_ns, std::span<const float> samples) const {
  QzmSharedState* s = state();
  uint32_t seq = s->audio_counter.fetch_add(1);
  {
    // write_slot() advances plain counters, so audio and video writers must take turns under
    // shm_mu. The lock also keeps shutdown() from taking the ring away in the middle of a write.
    std::lock_guard lock(s->shm_mu);
    if (s->shm) {
      // The last argument marks the slot's kind: 0 for audio here, 1 for video. The size is in
      // bytes, so 960 samples make 3840.
      s->shm->write_slot({reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float)},
                         timestamp_ns, 0);
    }
  }
  if (s->udp_count.load() == 0) return;
  auto scratch = owner_->scratch.take();
  packetize_audio_into(scratch->list, s->stream_id, seq, timestamp_ns, samples);
  send_to_receivers(scratch->list);
  owner_->scratch.give_back(std::move(scratch));
}

void QzmSender::send_video_frame(uint64_t timestamp_ns, std::span<const uint8_t> frame) const {
  QzmSharedState* s = state();
  {
    std::lock_guard lock(s->shm_mu);
    if (s->shm) s->shm->write_slot(frame, timestamp_ns, 1);
  }
  if (s->udp_count.load() == 0) {
    // Frames without UDP receivers are still counted, so the numbers move on with the stream and a
    // later receiver does not start at zero. Compression and packetizing are skipped.
    s->frame_counter.fetch_add(1);
    return;
  }
  send_video(timestamp_ns, frame, s->compress != 0, 0);
}

// The UDP half of send_video_frame(), always uncompressed; write_shm_frame() is the ring half, for
// callers that run the two apart.
void QzmSender::send_video_frame_udp(uint64_t timestamp_ns, std::span<const uint8_t> frame) const {
  send_video(timestamp_ns, frame, false, 0);
}

// An access unit is already compressed, so LZ4 is off. The ring is left out as well: create()
// opens it only for codec 0.
void QzmSender::send_encoded_frame(uint64_t timestamp_ns, std::span<const uint8_t> access_unit, uint8_t flags) const {
  send_video(timestamp_ns, access_unit, false, flags);
}

void QzmSender::write_shm_frame(uint64_t timestamp_ns, std::span<const uint8_t> frame) const {
  QzmSharedState* s = state();
  std::lock_guard lock(s->shm_mu);
  if (s->shm) s->shm->write_slot(frame, timestamp_ns, 1);
}

// Clears the ended mark that end_qzm_stream() sets, so a stream can resume on the same ring.
void QzmSender::mark_shm_active() const {
  QzmSharedState* s = state();
  std::lock_guard lock(s->shm_mu);
  if (s->shm) s->shm->mark_active();
}

// Writing a slot refreshes the heartbeat too; this call keeps it fresh while no frames are
// written.
void QzmSender::shm_heartbeat() const {
  QzmSharedState* s = state();
  std::lock_guard lock(s->shm_mu);
  if (s->shm) s->shm->heartbeat();
}

void QzmSender::end_qzm_stream() const {
  QzmSharedState* s = state();
  QzmPacketList list;
  auto end = build_stream_end_packet(s->stream_id);
  std::memcpy(list.add(end.size()), end.data(), end.size());
  std::memcpy(list.add(s->stream_info.size()), s->stream_info.data(), s->stream_info.size());
  send_to_receivers(list);
  // The ring is only marked as ended here. It stays mapped until shutdown() or the end of the
  // state.
  std::lock_guard lock(s->shm_mu);
  if (s->shm) s->shm->mark_ended();
}

// Does not wait: running() turns false at once while the thread may still be finishing. The join
// is left to shutdown() or the Owner's destructor.
void QzmSender::stop_control_loop() const { state()->running.store(false); }

void QzmSender::shutdown() const {
  owner_->stop_and_join();
  QzmSharedState* s = state();
  std::unique_ptr<QzmShmProducer> ring;
  {
    std::lock_guard lock(s->shm_mu);
    // Moved out under the lock but destroyed at the end of the function, so unmapping and
    // unlinking do not hold shm_mu. Later ring writes find null and do nothing; a second
    // shutdown() does too.
    ring = std::move(s->shm);
  }
}
bool QzmSender::running() const { return state()->running.load(); }
uint32_t QzmSender::udp_receiver_count() const { return state()->udp_count.load(); }
uint32_t QzmSender::shm_receiver_count() const { return state()->shm_count.load(); }
uint32_t QzmSender::max_udp_latency_us() const { return state()->udp_latency.load(); }
uint32_t QzmSender::max_shm_latency_us() const { return state()->shm_latency.load(); }
uint64_t QzmSender::send_error_count() const { return state()->send_errors.load(); }
bool QzmSender::shm_available() const { return state()->shm_available; }
std::chrono::steady_clock::time_point QzmSender::video_busy_until() const {
  QzmSharedState* s = state();
  std::lock_guard lock(s->video_pace.mu);
  return s->video_pace.next;
}
uint64_t QzmSender::video_frame_span_ns(size_t frame_bytes) const {
  QzmSharedState* s = state();
  // Without this check the result would be a span for datagrams that nobody is sent.
  if (s->udp_count.load() == 0) return 0;
  return qzm_pacing_span_ns(qzm_video_frame_room(frame_bytes, s->fec_n).packets, s->frame_period_ns);
}
uint32_t QzmSender::stream_id() const { return state()->stream_id; }
uint16_t QzmSender::data_port() const { return state()->data_port; }
uint16_t QzmSender::ctrl_port() const { return state()->ctrl_port; }

std::vector<QzmReceiverInfo> QzmSender::receivers() const {
  QzmSharedState* s = state();
  std::lock_guard lock(s->list_mu);
  return s->published;
}

std::vector<QzmReceiverText> QzmSender::take_receiver_messages() const {
  QzmSharedState* s = state();
  std::lock_guard lock(s->text_mu);
  std::vector<QzmReceiverText> out(std::make_move_iterator(s->texts.begin()), std::make_move_iterator(s->texts.end()));
  // The strings were moved out but their entries are still in the queue; clearing them makes each
  // text come out once.
  s->texts.clear();
  return out;
}

// Drains the same queue as take_receiver_messages() and drops the sender, so a text taken by one
// call is gone for the other.
std::vector<std::string> QzmSender::take_receiver_texts() const {
  std::vector<std::string> out;
  for (auto& m : take_receiver_messages()) out.push_back(std::move(m.text));
  return out;
}

}  // namespace ruze::qzm
