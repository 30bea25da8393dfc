#include "playback/mix_commands.h"

namespace ruze::playback {

core::CommandResult mix_audio(core::AppState&, core::Host&, const std::string&, const std::string&, double,
                              std::optional<double>) {
    return core::not_available("mix_audio");
}
core::CommandResult stop_mix_clip(core::AppState&, core::Host&, const std::string&) {
    return core::not_available("stop_mix_clip");
}
core::CommandResult stop_audio(core::AppState&, core::Host&) { return core::not_available("stop_audio"); }
core::CommandResult set_clip_volume(core::AppState&, core::Host&, const std::string&, double) {
    return core::not_available("set_clip_volume");
}

}  // namespace ruze::playback
