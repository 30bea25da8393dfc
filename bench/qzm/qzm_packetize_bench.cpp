// Packetizing cost of one frame (VideoData packets, LZ4, XOR parity) beside
// a plain memcpy and a plain LZ4 pass over the same bytes.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstring>

#include "qzm/qzm_packets.h"
#include "qzm_pattern.h"

namespace {

enum Content { kPattern, kNoise };

// Builds each picture once and hands out a reference to the static copy, so the benchmarks that
// call it before their timed loop measure the same bytes and no generation time.
const std::vector<uint8_t>& frame(int w, int h, Content c) {
  static std::vector<uint8_t> cache[2][2];
  // The width alone picks the size slot: 1920 gives slot 1, any other width slot 0. A second size
  // sharing a slot would get the first one's bytes back.
  auto& f = cache[w == 1920][c];
  if (f.empty()) f = c == kPattern ? ruze::qzmtest::nv12_pattern(w, h, 7) : ruze::qzmtest::nv12_noise(w, h, 7);
  return f;
}

void finish(benchmark::State& st, size_t bytes) {
  // Counts input bytes, not output, so the throughput of all three benchmarks compares directly.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
  st.counters["frames/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Memcpy(benchmark::State& st) {
  const auto& f = frame(int(st.range(0)), int(st.range(1)), Content(st.range(2)));
  std::vector<uint8_t> out(f.size());
  for (auto _ : st) {
    std::memcpy(out.data(), f.data(), f.size());
    // Keeps the compiler from dropping a copy whose result is never read.
    benchmark::ClobberMemory();
  }
  finish(st, f.size());
}

void BM_Lz4(benchmark::State& st) {
  const auto& f = frame(int(st.range(0)), int(st.range(1)), Content(st.range(2)));
  // Worst-case size, since noise can come out slightly larger than it went in.
  std::vector<char> out(size_t(LZ4_compressBound(int(f.size()))));
  int n = 0;
  for (auto _ : st) {
    n = LZ4_compress_default(reinterpret_cast<const char*>(f.data()), out.data(), int(f.size()), int(out.size()));
    benchmark::DoNotOptimize(n);
  }
  st.counters["ratio"] = double(n) / double(f.size());
  finish(st, f.size());
}

// range(3): compress; range(4): fec_n.
void BM_Packetize(benchmark::State& st) {
  const auto& f = frame(int(st.range(0)), int(st.range(1)), Content(st.range(2)));
  bool compress = st.range(3) != 0;
  auto fec = uint8_t(st.range(4));
  size_t packets = 0;
  for (auto _ : st) {
    // Parity is computed from the finished packet list, so this call comes first; both are timed.
    auto data = ruze::qzm::packetize_video_frame(1, 2, 3, f, compress, 0);
    auto parity = ruze::qzm::build_parity_packets(*data, fec, 1, 2, 3);
    packets = data->size() + parity.size();
    benchmark::DoNotOptimize(parity);
  }
  st.counters["packets"] = double(packets);
  finish(st, f.size());
}

// The order of the arguments here is the index each benchmark passes to range(). With modes there
// are 2 contents x 2 sizes x 2 x 2 = 16 runs, without them 4.
void sizes(benchmark::internal::Benchmark* b, bool with_modes) {
  for (int c : {kPattern, kNoise}) {
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
      if (!with_modes) {
        b->Args({w, h, c});
        continue;
      }
      for (int compress : {0, 1})
        for (int fec : {0, 4}) b->Args({w, h, c, compress, fec});
    }
  }
  b->ArgNames(with_modes ? std::vector<std::string>{"w", "h", "noise", "lz4", "fec"}
                         : std::vector<std::string>{"w", "h", "noise"});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Apply([](auto* b) { sizes(b, false); });
BENCHMARK(BM_Lz4)->Apply([](auto* b) { sizes(b, false); });
BENCHMARK(BM_Packetize)->Apply([](auto* b) { sizes(b, true); });
BENCHMARK_MAIN();
