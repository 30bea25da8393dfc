// A real link sender on the machine's sockets, sending a generated NV12 test
// pattern (and silence) until stopped, with its status once a second.
//   qzm_test_sender [--name N] [--width W] [--height H] [--fps F] [--codec 0]
//                   [--fec N] [--compress 0|1] [--seconds S]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <variant>

#include "qzm/qzm_sender.h"
#include "qzm_pattern.h"

namespace {
// Runs one sender on a fixed frame schedule: each due frame sends a block of silence and then a
// generated picture, and the time of the two calls goes into a status line about once a second.
// The loop ends on a signal, through the flag below, or after the given number of seconds, and
// both ways lead to the same shutdown. Standard output is also the interface to a parent process,
// which reads the port from the ready line.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  ruze::qzm::QzmSenderConfig cfg;
  cfg.name = "qzm-test-sender";
  cfg.width = 1920;
  cfg.height = 1080;
  double seconds = 0;
  // Options are read in pairs, so a last option without a value is ignored. An unknown one exits
  // before a sender is created.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--name") cfg.name = v;
    else if (k == "--width") cfg.width = uint32_t(std::strtoul(v, nullptr, 10));
    else if (k == "--height") cfg.height = uint32_t(std::strtoul(v, nullptr, 10));
    else if (k == "--fps") cfg.fps_num = uint32_t(std::strtoul(v, nullptr, 10));
    else if (k == "--codec") cfg.codec = uint8_t(std::strtoul(v, nullptr, 10));
    else if (k == "--fec") cfg.fec_n = uint8_t(std::strtoul(v, nullptr, 10));
    else if (k == "--compress") cfg.compress = uint8_t(std::strtoul(v, nullptr, 10));
    else if (k == "--seconds") seconds = std::strtod(v, nullptr);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // Also catches text that strtoul turns into 0; the rate is a divisor below.
  if (cfg.fps_num == 0) cfg.fps_num = 30;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // A reader of our status that goes away must not kill us before the ring is closed.
  std::signal(SIGPIPE, SIG_IGN);

  auto made = ruze::qzm::QzmSender::create(cfg);
  if (auto* e = std::get_if<ruze::qzm::QzmError>(&made)) {
    std::fprintf(stderr, "QzmSender::new: %s\n", e->message.c_str());
    return 1;
  }
  ruze::qzm::QzmSender sender = std::get<ruze::qzm::QzmSender>(made);
  std::printf("ready ctrl_port=%u data_port=%u shm=%d stream_id=0x%08x\n", sender.ctrl_port(), sender.data_port(),
              sender.shm_available() ? 1 : 0, sender.stream_id());
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto frame_period = std::chrono::nanoseconds(1'000'000'000LL / cfg.fps_num);
  // At 30 fps this is 48000 / 30 = 1600 samples for each of two channels, 3200 floats.
  const size_t audio_samples = size_t(48000 / cfg.fps_num) * 2;
  std::vector<float> silence(audio_samples, 0.0f);
  auto start = Clock::now();
  auto next = start;
  auto last_report = start;
  uint32_t frame = 0, frames_in_second = 0, late = 0;
  double sum_ms = 0, max_ms = 0;
  sender.mark_shm_active();
  while (!g_stop) {
    auto now = Clock::now();
    if (seconds > 0 && now - start >= std::chrono::duration<double>(seconds)) break;
    if (now < next) {
      // Sleeps at most 5 ms at a time so that a stop signal or the time limit is noticed soon.
      std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(5)));
      continue;
    }
    // Taken from the schedule, not the clock, so sleep jitter stays out of the timestamps: at 30
    // fps frame 3 gets 99,999,999 ns.
    uint64_t ts = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(next - start).count());
    auto pattern = ruze::qzmtest::nv12_pattern(cfg.width, cfg.height, frame);
    // The clock starts after the pattern is made, so generating it doesn't count as send time.
    auto t0 = Clock::now();
    sender.send_audio(ts, silence);
    sender.send_video_frame(ts, pattern);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    sum_ms += ms;
    max_ms = std::max(max_ms, ms);
    if (ms > 1000.0 / cfg.fps_num) ++late;
    ++frame;
    ++frames_in_second;
    next += frame_period;
    // At 30 fps, a frame due at 0 ms and finished at 90 ms leaves the schedule alone, and the
    // frames due at 33 and 67 ms follow at once. Finished at 110 ms, it is past 33.3 + 66.7, so
    // the schedule restarts from now.
    if (Clock::now() > next + frame_period * 2) next = Clock::now();  // do not try to catch up a long stall
    if (Clock::now() - last_report >= std::chrono::seconds(1)) {
      // The send benchmark scans this line by position up to over_budget, so a field added or
      // moved before that breaks its parsing.
      std::printf("status frames=%u fps=%u udp=%u shm=%u avg_send_ms=%.2f max_send_ms=%.2f over_budget=%u "
                  "udp_latency_us=%u shm_latency_us=%u\n",
                  frame, frames_in_second, sender.udp_receiver_count(), sender.shm_receiver_count(),
                  frames_in_second ? sum_ms / frames_in_second : 0.0, max_ms, late, sender.max_udp_latency_us(),
                  sender.max_shm_latency_us());
      std::fflush(stdout);
      // These figures cover one report interval, while frame keeps counting over the whole run.
      frames_in_second = 0;
      sum_ms = max_ms = 0;
      late = 0;
      last_report = Clock::now();
    }
  }
  sender.end_qzm_stream();
  sender.stop_control_loop();
  std::printf("stopped frames=%u\n", frame);
  std::fflush(stdout);
  return 0;
}
