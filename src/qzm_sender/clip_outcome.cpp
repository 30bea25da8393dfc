// The command rules that every clip player and the audio-only path share.
#include "qzm_sender/clip_player.h"

namespace ruze::qzm_sender {

ClipOutcome outcome_of_new_play(const PlayCmd& current, PlayCmd newer) {
    if (newer.path == current.path && newer.start_secs == 0.0)
        return ClipOutcome{ClipOutcome::Restart{newer.end_secs, std::move(newer.clip_id), newer.loop_start_secs,
                                                newer.loop_enabled}};
    return ClipOutcome{ClipOutcome::NextPlay{std::move(newer)}};
}

std::optional<ClipOutcome> drain_at_start(SenderIo& io, const PlayCmd& current) {
    std::optional<PlayCmd> newer;
    for (;;) {
        Received r = io.try_recv();
        if (r.closed()) return ClipOutcome{ClipOutcome::Stopped{}};
        if (!r.is_command()) break;
        if (auto* p = std::get_if<PlayCmd>(&r.command.message)) {
            newer = std::move(*p);
            continue;
        }
        if (std::holds_alternative<StopCmd>(r.command.message) || std::holds_alternative<ReconfigureCmd>(r.command.message))
            return ClipOutcome{ClipOutcome::Stopped{}};
        break;  // any other command ends the drain and is dropped
    }
    if (newer) return outcome_of_new_play(current, std::move(*newer));
    return std::nullopt;
}

}  // namespace ruze::qzm_sender
