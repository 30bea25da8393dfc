// What the routes hand to the outputs and the preview player.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "live/route_orders.h"
#include "remote/api.h"

namespace ruze::remote {

// The play that a remote start hands, unchanged, to the NDI worker and to one link sender.
using ApiPlayRequest = live::PlayOrder;

// Each waits a short bound while a worker's queue is full (a fire replaces an older queued fire at
// once); a closed queue drops the command silently. The text of the refusal when a queue stayed
// full, else nothing.
std::optional<std::string> queue_play(const ApiState& api, const ApiPlayRequest& req);  // NDI, then the link sender
std::optional<std::string> queue_stop(const ApiState& api);   // NDI, program sender, audio sender
std::optional<std::string> queue_pause(const ApiState& api);  // the same three, in that order

// The preview player: resume when paused; seek to the start of its last load.
void resume_preview(const ApiState& api);
void rewind_preview(const ApiState& api);

// GET /preview/frame.
HttpResponse preview_frame_response(const ApiState& api);

}  // namespace ruze::remote
