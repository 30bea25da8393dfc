/*
 * Answers the playback commands as not available without touching the state, host or arguments,
 * and hands out an NDI handle whose command channel is already closed.
 */
#include "output/output_commands.h"

#include "output/ndi_command.h"
#include "platform/log.h"

namespace ruze::output {

core::CommandResult play_to_ndi(core::AppState&, core::Host&, const std::string&, std::optional<double>,
                                std::optional<bool>) {
    return core::not_available("play_to_ndi");
}
core::CommandResult pause_ndi(core::AppState&, core::Host&) { return core::not_available("pause_ndi"); }
core::CommandResult stop_video(core::AppState&, core::Host&) { return core::not_available("stop_video"); }
core::CommandResult set_ndi_end(core::AppState&, core::Host&, const std::string&, std::optional<double>) {
    return core::not_available("set_ndi_end");
}

core::NdiHandle start_ndi_output(core::Host&, const Settings& live, const std::shared_ptr<core::ClipVolumes>&) {
    core::NdiHandle ndi;
    ndi.commands = std::make_shared<NdiCommandChannel>();
    ndi.loop_flags = std::make_shared<core::LoopFlags>();
    // The setting decides only whether this line is logged: with it on or off, the caller gets the
    // same handle, with a channel and a loop table in place and the channel closed.
    if (!live.ndi_enabled) log::info("[NDI] output disabled (ndi_enabled=false)");
    // No worker in this build: its end is closed, so every order is handed back and dropped.
    ndi.commands->close();
    return ndi;
}

}  // namespace ruze::output
