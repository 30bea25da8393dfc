#pragma once
// A moving NV12 test pattern: colour bars with a frame-dependent band, so
// that consecutive frames differ and a receiver can check every byte.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ruze::qzmtest {

inline std::vector<uint8_t> nv12_pattern(uint32_t width, uint32_t height, uint32_t frame) {
  std::vector<uint8_t> f(size_t(width) * height * 3 / 2);
  static constexpr uint8_t kBarsY[8] = {235, 210, 170, 145, 106, 81, 41, 16};
  static constexpr uint8_t kBarsU[8] = {128, 16, 166, 54, 202, 90, 240, 128};
  static constexpr uint8_t kBarsV[8] = {128, 146, 16, 34, 222, 240, 110, 128};
  uint32_t band = height ? (frame * 4) % height : 0;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = f.data() + size_t(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t bar = width ? x * 8 / width : 0;
      uint8_t v = kBarsY[bar];
      if (y >= band && y < band + 8) v = uint8_t((x + frame) & 0xFF);
      row[x] = v;
    }
  }
  uint8_t* uv = f.data() + size_t(width) * height;
  for (uint32_t y = 0; y < height / 2; ++y) {
    for (uint32_t x = 0; x + 1 < width; x += 2) {
      uint32_t bar = x * 8 / width;
      uv[size_t(y) * width + x] = kBarsU[bar];
      uv[size_t(y) * width + x + 1] = uint8_t(kBarsV[bar] ^ (frame & 0x0F));
    }
  }
  return f;
}

// Incompressible bytes of an NV12 frame's size.
inline std::vector<uint8_t> nv12_noise(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> f(size_t(width) * height * 3 / 2);
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= f.size(); i += 8) {
    uint64_t r = rng();
    for (int k = 0; k < 8; ++k) f[i + k] = uint8_t(r >> (8 * k));
  }
  for (; i < f.size(); ++i) f[i] = uint8_t(rng());
  return f;
}

}  // namespace ruze::qzmtest
