// Fuzz target: the test receiver's datagram parser and frame assembler.
#include <cstddef>
#include <cstdint>

#include "qzm_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzmpeer::Assembler a;
  // Input: repeated [length u16][datagram].
  size_t i = 0;
  while (i + 2 <= size) {
    size_t len = std::min<size_t>(size_t(data[i]) | size_t(data[i + 1]) << 8, size - i - 2);
    auto p = qzmpeer::parse(data + i + 2, len);
    if (auto* v = std::get_if<qzmpeer::Video>(&p)) a.add(*v);
    if (auto* par = std::get_if<qzmpeer::Parity>(&p)) a.add(*par);
    i += 2 + len;
  }
  a.flush();
  return 0;
}
