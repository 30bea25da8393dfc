#include "qzm_sender/link_commands.h"

#include "qzm_sender/qzm_command.h"

namespace ruze::qzm_sender {

core::CommandResult get_output_status(core::AppState&, core::Host&) {
    return core::not_available("get_output_status");
}
core::CommandResult get_receivers(core::AppState&, core::Host&) { return core::not_available("get_receivers"); }
core::CommandResult get_stream_info(core::AppState&, core::Host&) { return core::not_available("get_stream_info"); }

core::QzmHandle create_qzm_sender(core::Host&, const QzmSenderArgs&, const std::shared_ptr<core::ClipVolumes>&) {
    core::QzmHandle h;
    h.commands = std::make_shared<QzmCommandChannel>();
    h.pending_reconfig = std::make_shared<core::Locked<std::optional<core::QzmReconfig>>>();
    // No sender task in this build: its end is closed, so every order is handed back and dropped.
    h.commands->close();
    return h;
}

}  // namespace ruze::qzm_sender
