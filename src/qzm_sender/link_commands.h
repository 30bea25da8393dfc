// The link senders' receiver list, and their creation at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"
#include "qzm_sender/link.h"
#include "qzm_sender/output_status.h"
#include "qzm_sender/program_sender.h"

namespace ruze::qzm_sender {

core::CommandResult get_receivers(core::AppState& app, core::Host& host);

// The sender in use, under a short hold of the handle's slot; null without one.
LinkPtr current_link(const core::QzmHandle& h);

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

// A handle over `link` with the shared parts a sender's tasks and commands use (its sender slot,
// pending reconfiguration, detected encoder, preview picture and loop table), made as
// create_qzm_sender makes them; the queue and the task ends are the caller's.
core::QzmHandle handle_with_parts(LinkPtr link);

// The program sender task's environment as create_qzm_sender makes it, over the handle's shared
// parts: its picture pool (made whole now) and loop prefetch, its sound cache and its kept
// encoder; a rebuilt link (raw fallback, reconfiguration) comes from `create_link`. The caller
// sets `io` and runs run_program_sender on a raised thread of its own.
ProgramTaskEnv program_task_env(const QzmSenderArgs& start, const core::QzmHandle& h, EmitFn emit,
                                const std::shared_ptr<core::ClipVolumes>& clip_volumes,
                                std::shared_ptr<playback::AudioCache> cache, LinkFactory create_link);

// Creates one sender with its handle and starts its receiver-text task and its sender task (the
// program sender's for audio_only false, the mixer otherwise). A sender that cannot be created
// stops the start-up ("failed to create QZM sender: {library's text}"). The tasks end when the
// last copy of the handle is gone.
core::QzmHandle create_qzm_sender(core::Host& host, const QzmSenderArgs& args,
                                  const std::shared_ptr<core::ClipVolumes>& clip_volumes);

// The application's end for one sender: its queue closes, its task ends (stopping its clip), the
// receivers get StreamEnd, and the control loop and the ring stop, the ring's shared memory and
// semaphore unlinked. Waits for the task at most until the deadline; false when it did not end.
bool stop_qzm_sender(const core::QzmHandle& handle, std::chrono::steady_clock::time_point deadline);

}  // namespace ruze::qzm_sender
