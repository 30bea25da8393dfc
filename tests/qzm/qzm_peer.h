#pragma once
// An independent receiver of the link, written from the datagram and ring
// layouts: it parses and checks datagrams, does the hello/challenge
// handshake, reassembles frames (recovering one lost packet per parity
// group), decompresses LZ4 and reads the shared-memory ring.
#include <netinet/in.h>
#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qzmpeer {

struct Announce {
  uint32_t stream_id;
  uint16_t ctrl_port;
  std::string name;
  uint8_t audio_only;
};
struct StreamInfo {
  uint32_t stream_id;
  uint16_t width, height;
  uint32_t fps_num, fps_den;
  uint16_t sample_rate;
  uint8_t channels, codec;
};
struct Challenge {
  uint64_t token;
};
struct Video {
  uint64_t timestamp_ns;
  uint32_t frame_seq, frame_len, aux;
  uint16_t index, count;
  uint8_t lz4;
  uint64_t send_time_ns;
  std::vector<uint8_t> payload;
};
struct Audio {
  uint64_t timestamp_ns;
  uint32_t audio_seq;
  uint16_t frames;
  uint8_t channels;
  uint64_t send_time_ns;
  std::vector<float> samples;
};
struct Parity {
  uint64_t timestamp_ns;
  uint32_t frame_seq;
  uint16_t data_count;
  uint8_t fec_n;
  uint16_t group;
  std::vector<uint8_t> block;
};
struct StreamEnd {};

using Packet = std::variant<std::monostate, Announce, StreamInfo, Challenge, Video, Audio, Parity, StreamEnd>;

// Parses one datagram from the sender; monostate for anything malformed.
Packet parse(const uint8_t* data, size_t len);

struct Frame {
  uint32_t seq;
  uint64_t timestamp_ns;
  uint8_t aux_flags;  // aux of an uncompressed frame
  std::vector<uint8_t> bytes;
};

// Collects VideoData and Parity packets into frames. A frame is finished when
// a packet of a later frame arrives, or by flush().
class Assembler {
 public:
  void add(const Video& v);
  void add(const Parity& p);
  void flush();
  std::vector<Frame> done;
  std::vector<uint32_t> lost;
  size_t recovered_packets = 0;

 private:
  struct Pending {
    uint64_t ts = 0;
    uint32_t frame_len = 0, aux = 0;
    uint16_t count = 0;
    uint8_t lz4 = 0;
    bool bad = false;
    std::vector<std::optional<std::vector<uint8_t>>> payloads;
    std::map<uint16_t, Parity> parity;
  };
  void finish(uint32_t seq, Pending& p);
  void advance(uint32_t seq);
  std::map<uint32_t, Pending> pending_;
};

// A UDP receiver socket on a loopback address.
class Peer {
 public:
  explicit Peer(const char* ip = "127.0.0.1", int rcvbuf = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void set_target(uint16_t ctrl_port, const char* ip = "127.0.0.1");
  void send_raw(const std::vector<uint8_t>& bytes) const;
  // Hello (0x02) or HelloAudio (0x20), with a token when one is given.
  void hello(uint8_t type = 0x02, uint16_t flags = 0, std::optional<uint64_t> token = std::nullopt) const;
  void text(const std::vector<uint8_t>& utf8) const;
  void echo(uint64_t send_time_ns) const;
  // The next datagram within `timeout`, with its source port.
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds timeout, uint16_t* from_port = nullptr);
  // The next datagram that parses as a packet of type T.
  template <class T>
  std::optional<T> wait_for(std::chrono::milliseconds timeout, uint16_t* from_port = nullptr) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto d = recv(left, from_port);
      if (!d) return std::nullopt;
      Packet p = parse(d->data(), d->size());
      if (auto* t = std::get_if<T>(&p)) return *t;
    }
  }
  // Hello, Challenge, Hello with the token, StreamInfo.
  std::optional<StreamInfo> handshake(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in target_{};
};

// Reader of the shared-memory ring.
class RingReader {
 public:
  ~RingReader();
  bool open(const std::string& shm_name, const std::string& sem_name);
  const uint8_t* header() const { return base_; }
  uint32_t write_count() const;
  uint32_t slot_size() const;
  struct Slot {
    uint64_t timestamp_ns;
    uint32_t seq, len;
    uint8_t kind;
    uint64_t send_time_ns;
    std::vector<uint8_t> payload;
  };
  Slot slot(uint32_t index) const;
  // Waits for one semaphore post.
  bool wait(std::chrono::milliseconds timeout);
  size_t mapped_size() const { return size_; }

 private:
  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  sem_t* sem_ = nullptr;
};

uint64_t wall_ns();

}  // namespace qzmpeer
