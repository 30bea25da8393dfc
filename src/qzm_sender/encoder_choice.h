// Which in-process video encoder a program sender uses: the candidates for the codec are tried
// one after another, hardware first, and the first that opens wins. None working means the
// sender goes raw (NV12).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ruze::qzm_sender {

// Codec code 2 is H.265; every other code takes the H.264 column.
std::array<const char*, 3> qzm_encoder_candidates(std::uint8_t codec);

// Opens an encoder by name with test parameters (the VAAPI flag is always false here).
using EncoderProbeFn = std::function<bool(const std::string& name, bool vaapi)>;

// The name of the first candidate the probe opens. A probe that throws counts as a failed
// candidate. Logs a warning naming the codec when none works.
std::optional<std::string> first_working_encoder(std::uint8_t codec, const EncoderProbeFn& probe);

}  // namespace ruze::qzm_sender
