/*
 * Walks the codec's names in their fixed order and returns the first one the probe opens, so the
 * order of each list is the order of preference.
 */
#include "qzm_sender/encoder_choice.h"

#include "platform/log.h"

namespace ruze::qzm_sender {

std::array<const char*, 3> qzm_encoder_candidates(std::uint8_t codec) {
    if (codec == 2) return {"hevc_nvenc", "hevc_videotoolbox", "libx265"};
    return {"h264_nvenc", "h264_videotoolbox", "libx264"};
}

std::optional<std::string> first_working_encoder(std::uint8_t codec, const EncoderProbeFn& probe) {
    for (const char* name : qzm_encoder_candidates(codec)) {
        bool works = false;
        try {
            // An empty probe function makes each candidate fail without a call, which ends in the
            // warning and nullopt.
            works = probe && probe(name, false);
        } catch (...) {
            works = false;  // a probe that blows up is one more candidate that does not work
        }
        if (works) return std::string(name);
    }
    platform::log::warn("[QZM] no working encoder found for codec=" + std::to_string(codec) + "; falling back to NV12");
    return std::nullopt;
}

}  // namespace ruze::qzm_sender
