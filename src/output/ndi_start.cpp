#include "output/ndi_start.h"

#include "core/tools.h"
#include "output/ndi_command.h"
#include "output/ndi_worker.h"
#include "platform/log.h"

namespace ruze::output {

core::NdiHandle start_ndi_output(core::Host& host, const model::Settings& live,
                                 const std::shared_ptr<core::ClipVolumes>& clip_volumes) {
    core::NdiHandle ndi;
    ndi.commands = std::make_shared<NdiCommandChannel>();
    ndi.loop_flags = std::make_shared<core::LoopFlags>();
    ndi.state = std::make_shared<NdiOutputState>();
    auto channel = ndi.commands;
    NdiOutputState* state = ndi.state.get();  // outlives the thread: its destructor joins it

    if (!live.ndi_enabled) {
        platform::log::info("[NDI] output disabled (ndi_enabled=false)");
        state->run(channel, [channel] {
            NdiCommandSource source(channel);
            drain_ndi_commands(source);
        });
        return ndi;
    }

    // Opened here rather than on the worker's thread so that the state is known when start-up
    // goes on; it takes no longer than loading a library.
    auto sender = open_ndi_sender(live.announce_name, live.output_width, live.output_height);
    if (!sender) {
        const std::string text = sender.error().full();
        platform::log::error("[NDI] output unavailable: " + text);
        state->set_failure(text);
        channel->close();  // every order is handed back and dropped; the rest runs on
        return ndi;
    }
    state->set_available(true);
    NdiWorkerConfig config{live.output_width, live.output_height,
                           {core::tool_path_beside_exe("ffmpeg"), core::tool_path_beside_exe("ffprobe")}};
    auto volumes = clip_volumes ? clip_volumes : std::make_shared<core::ClipVolumes>();
    state->run(channel, [channel, config, &host, volumes, loops = ndi.loop_flags, state,
                         s = std::move(sender.value())]() mutable {
        NdiCommandSource source(channel);
        run_ndi_worker(std::move(s), config, source, host, volumes, loops);
        state->set_available(false);
        channel->close();  // a worker that ended early leaves no sender waiting
    });
    return ndi;
}

}  // namespace ruze::output
