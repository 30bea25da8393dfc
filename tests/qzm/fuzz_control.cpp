// Fuzz target: datagrams arriving at the sender's control socket, from a few
// source addresses (local and not), with expiry and publication in between.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qzm/qzm_control.h"
#include "qzm/qzm_log.h"

using namespace ruze;

namespace {

struct World {
  std::shared_ptr<qzm::QzmSharedState> state = std::make_shared<qzm::QzmSharedState>();
  std::unique_ptr<qzm::QzmControlLoop> loop;
  World() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    state->stream_info = qzm::build_stream_info_packet(1, 64, 48, 30, 1, 0);
    loop = std::make_unique<qzm::QzmControlLoop>(fd, qzm::build_announce_packet(1, 1, "fuzz", 0), state);
    qzm::set_qzm_log_sink([](qzm::QzmLogLevel, const char*, const std::string&) {});
  }
};

qzm::QzmPeerAddr source(uint8_t sel) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Ports 9 (discard) on loopback and on a documentation address (not local).
  a.sin_port = htons(uint16_t(9 + (sel & 0x1F)));
  a.sin_addr.s_addr = (sel & 0x20) ? inet_addr("192.0.2.7") : htonl(INADDR_LOOPBACK);
  return qzm::QzmPeerAddr::from(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  auto now = std::chrono::steady_clock::now();
  // Input: repeated [source selector][length][bytes...].
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t sel = data[i];
    size_t len = std::min<size_t>(data[i + 1] * 3, size - i - 2);
    len = std::min(len, qzm::kQzmCtrlBuffer);
    w.loop->handle_datagram(data + i + 2, len, source(sel), now);
    if (sel & 0x40) w.loop->publish();
    if (sel & 0x80) {
      now += std::chrono::seconds(4);
      w.loop->expire(now);
    }
    i += 2 + len;
  }
  w.loop->publish();
  w.loop->expire(now + std::chrono::seconds(11));
  std::lock_guard lock(w.state->text_mu);
  w.state->texts.clear();
  return 0;
}
