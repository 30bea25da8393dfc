// The command rules that every clip player and the audio-only path share, as the task sees them:
// the players' own rules turned into outcomes.
#include "qzm_sender/clip_player.h"

namespace ruze::qzm_sender {

ClipOutcome outcome_of_new_play(const PlayCmd& current, PlayCmd newer) {
    return outcome_of(result_of_new_play(current, std::move(newer)));
}

std::optional<ClipOutcome> drain_at_start(SenderIo& io, const PlayCmd& current) {
    TaskRawIo player_io(io);
    if (auto r = drain_raw_start(player_io, current)) return outcome_of(std::move(*r));
    return std::nullopt;
}

}  // namespace ruze::qzm_sender
