#pragma once
// A validated UDP receiver of one sender on a thread of its own, for tests that watch a whole
// clip go by: every whole video frame and every stream end in arrival order, and every audio
// call by its sequence number.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qzm_peer.h"

namespace qzmpeer {

// The NV12 black of the idle output: luma 16, chroma 128 (sampled).
inline bool is_nv12_black(const std::vector<uint8_t>& f, uint32_t width, uint32_t height) {
  const size_t luma = size_t(width) * height;
  if (f.size() != luma * 3 / 2) return false;
  for (size_t i = 0; i < f.size(); i += 4099)
    if (f[i] != (i < luma ? 16 : 128)) return false;
  return true;
}

class Watcher {
 public:
  struct Item {
    enum Kind { Frame, End } kind;
    qzmpeer::Frame frame;
  };
  struct AudioCall {
    uint64_t ts = 0;  // the call's own stamp
    std::vector<float> samples;
  };

  explicit Watcher(uint16_t ctrl_port, const char* ip = "127.0.0.1") : peer_(ip, 64 << 20) {
    peer_.set_target(ctrl_port, ip);
    handshaken = peer_.handshake(std::chrono::milliseconds(30000)).has_value();
    if (handshaken) thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::vector<Item> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::map<uint32_t, AudioCall> audio() {
    std::lock_guard lock(mu_);
    return audio_;
  }
  size_t lost() {
    std::lock_guard lock(mu_);
    return asm_.lost.size();
  }
  // Waits until pred holds for the items (looked at in place, under the lock); false after the
  // limit.
  bool wait_for(const std::function<bool(const std::vector<Item>&)>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (pred(items_)) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits for the sender's StreamEnd; false after the limit.
  bool wait_for_end(std::chrono::milliseconds limit) {
    return wait_for(
        [](const std::vector<Item>& items) {
          for (const auto& it : items)
            if (it.kind == Item::End) return true;
          return false;
        },
        limit);
  }
  // Datagrams the kernel dropped for want of room in this receiver's buffer.
  uint64_t kernel_drops() const {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      unsigned slot, lport;
      char local[64];
      if (std::sscanf(line.c_str(), " %u: %63[0-9A-Fa-f]:%x", &slot, local, &lport) != 3 || lport != peer_.port()) continue;
      std::istringstream fields(line);
      std::string f, last;
      while (fields >> f) last = f;
      return std::stoull(last);
    }
    return 0;
  }
  bool handshaken = false;

 private:
  bool finished(uint32_t seq) const { return finished_ && seq <= *finished_; }
  void take_done() {
    for (auto& f : asm_.done) items_.push_back({Item::Frame, std::move(f)});
    asm_.done.clear();
  }
  void run() {
    auto hello_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stop_) {
      // A receiver is forgotten after 10 s without a word.
      if (std::chrono::steady_clock::now() > hello_at) {
        peer_.hello();
        hello_at += std::chrono::seconds(2);
      }
      auto d = peer_.recv(std::chrono::milliseconds(20));
      if (!d) continue;
      std::lock_guard lock(mu_);
      auto p = parse(d->data(), d->size());
      if (auto* v = std::get_if<Video>(&p)) {
        if (finished(v->frame_seq)) continue;
        asm_.add(*v);
        // A frame whose data packets have all come is whole: finished now rather than when the
        // next one starts, which may be much later. Its parity packets come after: not needed.
        if (++packets_[v->frame_seq] == v->count) {
          asm_.flush();
          packets_.erase(packets_.begin(), packets_.upper_bound(v->frame_seq));
          finished_ = v->frame_seq;
        }
      } else if (auto* par = std::get_if<Parity>(&p)) {
        if (!finished(par->frame_seq)) asm_.add(*par);
      } else if (auto* a = std::get_if<Audio>(&p)) {
        // A call's packets carry its stamp plus their own offset within it.
        AudioCall& c = audio_[a->audio_seq];
        if (c.samples.empty() || a->timestamp_ns < c.ts) c.ts = a->timestamp_ns;
        c.samples.insert(c.samples.end(), a->samples.begin(), a->samples.end());
      } else if (std::holds_alternative<StreamEnd>(p)) {
        asm_.flush();
        take_done();
        items_.push_back({Item::End, {}});
      }
      take_done();
    }
  }
  Peer peer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Assembler asm_;
  std::vector<Item> items_;
  std::map<uint32_t, AudioCall> audio_;
  std::map<uint32_t, uint32_t> packets_;  // video packets come so far, by frame
  std::optional<uint32_t> finished_;       // the last frame finished whole
  std::thread thread_;
};

}  // namespace qzmpeer
