#include "qzm_sender/clip_player.h"

#include "platform/log.h"

namespace ruze::qzm_sender {

// The clip players come with the next step of this subsystem; until then a clip reports that it
// cannot be played, which the task turns into a clip end (or a retry when it loops).
ClipOutcome run_raw_clip(ClipPlayerEnv& env, const PlayCmd& play, std::vector<Nv12Frame>) {
    if (auto o = drain_at_start(*env.io, play)) return *o;
    return ClipOutcome{ClipOutcome::Failed{"no frames decoded from '" + play.path + "'"}};
}

ClipOutcome run_encoded_clip_sender(ClipPlayerEnv& env, const PlayCmd& play) {
    if (auto o = drain_at_start(*env.io, play)) return *o;
    return ClipOutcome{ClipOutcome::Failed{"no frames decoded from '" + play.path + "'"}};
}

std::optional<EncoderChoice> find_qzm_encoder(std::uint8_t) { return std::nullopt; }

std::optional<std::string> describe_qzm_encoder(const std::optional<EncoderChoice>& choice) {
    if (!choice) return std::nullopt;
    return choice->name;
}

std::optional<std::string> reconfigure_qzm_sender(const core::QzmReconfig& taken, const ReconfigureParts& parts,
                                                  LinkInForce& in_force) {
    std::optional<EncoderChoice> choice;
    std::uint8_t codec = taken.codec;
    if (codec != 0) {
        choice = parts.find_encoder(codec);
        if (!choice) codec = 0;
    }
    in_force.sender->end_qzm_stream();
    in_force.sender->stop_control_loop();

    QzmSenderConfig cfg;
    cfg.name = parts.identity.name;
    cfg.width = parts.identity.width;
    cfg.height = parts.identity.height;
    cfg.fps_num = 30;
    cfg.fps_den = 1;
    cfg.compress = parts.identity.compress;
    cfg.audio_only = parts.identity.audio_only;
    cfg.codec = codec;
    cfg.fec_n = taken.fec_n;
    auto made = parts.create_link(cfg);
    if (auto* err = std::get_if<std::string>(&made)) return "QzmSender::new on reconfigure: " + *err;
    LinkPtr fresh = std::get<LinkPtr>(made);
    {
        std::lock_guard lock(parts.sender_slot->mutex);
        parts.sender_slot->value = fresh;
    }
    in_force.sender = fresh;
    in_force.codec = codec;
    in_force.bitrate_kbps = taken.bitrate_kbps;
    in_force.gop = taken.gop_size;
    {
        std::lock_guard lock(parts.detected_encoder->mutex);
        parts.detected_encoder->value = choice ? std::optional<std::string>(choice->name) : std::nullopt;
    }
    in_force.encoder = std::move(choice);
    log::info("[QZM] reconfigured: codec=" + std::to_string(codec) + ", bitrate=" + std::to_string(taken.bitrate_kbps) +
              ", gop=" + std::to_string(taken.gop_size) + ", fec_n=" + std::to_string(taken.fec_n));
    return std::nullopt;
}

}  // namespace ruze::qzm_sender
