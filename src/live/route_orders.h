// The transport orders of the remote-control routes, each handed to every output it concerns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/on_air.h"

namespace ruze::live {

// The outputs one order reaches, and the record of what is on air that follows the orders they
// took (none: no record is kept).
struct Outputs {
    const core::NdiHandle& ndi;
    const core::QzmHandle& qzm_program;
    const core::QzmHandle& qzm_audio;
    core::OnAir* on_air = nullptr;
};

// A play handed, unchanged, to the NDI worker and to one link sender.
struct PlayOrder {
    std::string path;
    std::string clip_id;
    double start = 0.0;
    double in_point = 0.0;
    std::optional<double> end;
    std::optional<std::pair<std::int32_t, std::int32_t>> frame_rate;
    bool audio_only = false;
    bool loop = false;
    std::optional<double> duration_secs;  // the clip's, for the record of what is on air
};

// Each waits a short bound while a worker's queue is full (a fire replaces an older queued fire at
// once); a closed queue drops the order silently. An error names the outputs whose queue stayed
// full, else null.
core::CommandResult queue_play(const Outputs& to, const PlayOrder& order);  // NDI, then the link sender
core::CommandResult queue_stop(const Outputs& to);   // NDI, program sender, audio sender
core::CommandResult queue_pause(const Outputs& to);  // the same three, in that order

}  // namespace ruze::live
