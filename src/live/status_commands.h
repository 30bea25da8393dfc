// The status commands that read more than one output: the output badges (both link senders and
// NDI) and the stream information (the link settings, the NDI runtime and the tools).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/on_air.h"
#include "core/command_result.h"
#include "core/host.h"

namespace ruze::live {

core::CommandResult get_output_status(core::AppState& app, core::Host& host);
core::CommandResult get_stream_info(core::AppState& app, core::Host& host);

// What is on air: {"reloaded", "video": {"id", "position_secs", "paused"} or null, "audio": [{"id",
// "position_secs"}...]}. With `page_load` the call is a page's first after its load, and
// "reloaded" is true when a web process of the page died since the page before it loaded (that
// page is the one loaded again); without, false.
core::CommandResult get_on_air(core::AppState& app, core::Host& host, bool page_load);
std::string on_air_json(const core::OnAir::Status& s, bool reloaded);
// Takes the outputs' clip ends into the on-air record (the orders keep it themselves).
void start_on_air_listener(core::Host& host, const std::shared_ptr<core::OnAir>& on_air);

struct StreamInfo {
    std::string video_codec;
    std::optional<std::string> detected_encoder;
    std::uint32_t bitrate_kbps = 0, gop_size = 0;
    std::uint8_t fec_n = 1;
    std::optional<std::string> ndi_lib_path, ffmpeg_path, ffprobe_path, yt_dlp_path;
};
// Keys in the order the dialog expects; fec_overhead_pct is derived from fec_n.
std::string stream_info_json(const StreamInfo& s);
// 100 / fec_n for a parity setting of 2 or more, else 0.
std::uint8_t fec_overhead_pct(std::uint8_t fec_n);

}  // namespace ruze::live
