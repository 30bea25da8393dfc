// The link senders' commands (status, receivers, stream information), and their creation at
// start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"
#include "qzm_sender/output_status.h"

namespace ruze::qzm_sender {

core::CommandResult get_output_status(core::AppState& app, core::Host& host);
core::CommandResult get_receivers(core::AppState& app, core::Host& host);
core::CommandResult get_stream_info(core::AppState& app, core::Host& host);

// The start values of one sender.
struct QzmSenderArgs {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool compress = false;
    bool audio_only = false;
    std::uint8_t codec = 0;  // 0 raw NV12, 1 H.264, 2 H.265
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t gop_size = 0;
    std::uint8_t fec_n = 1;
};

// Creates one sender with its handle and starts its tasks.
core::QzmHandle create_qzm_sender(core::Host& host, const QzmSenderArgs& args,
                                  const std::shared_ptr<core::ClipVolumes>& clip_volumes);

}  // namespace ruze::qzm_sender
