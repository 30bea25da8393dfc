// Webhook calls on clip events, and the API's current clip (the clip the last remote start or
// "start" webhook named, which /pause and /stop report).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"

namespace ruze::remote {

// Calls every matching endpoint for the clip and event word ("start", "pause", "stop", "end");
// the requests run detached, so this returns once they are dispatched.
void fire_webhooks(const std::shared_ptr<core::Library>& state, const std::string& clip_id,
                   const std::string& event);

void set_current_clip(const std::string& clip_id);
std::optional<std::string> current_clip();
void clear_current_clip();

}  // namespace ruze::remote
