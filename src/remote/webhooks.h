// The API's current clip: the clip the last remote start (or "start" webhook) named, which
// /pause and /stop report to the webhooks.
#pragma once

#include <optional>
#include <string>

namespace ruze::remote {

void set_current_clip(const std::string& clip_id);
std::optional<std::string> current_clip();
void clear_current_clip();

}  // namespace ruze::remote
