/*
 * Adapts the command channel and the steady clock to the senders' I/O interface, turning each
 * receive into a command, a closed notice or an empty result.
 */
#include "qzm_sender/sender_io.h"

#include <thread>

#include "qzm_sender/qzm_command.h"

namespace ruze::qzm_sender {

TimePoint ChannelIo::now() { return SteadyClock::now(); }

Received ChannelIo::recv_until(TimePoint deadline) {
    if (auto c = channel_->receive_until(deadline)) return Received{Received::Kind::Command, std::move(*c)};
    // Asked only after the receive came back empty, so a command in hand is delivered even if the
    // queue has closed.
    if (channel_->closed()) return Received{Received::Kind::Closed};
    return Received{};
}

Received ChannelIo::try_recv() {
    if (auto c = channel_->try_receive()) return Received{Received::Kind::Command, std::move(*c)};
    if (channel_->closed()) return Received{Received::Kind::Closed};
    return Received{};
}

void ChannelIo::sleep_until(TimePoint deadline) { std::this_thread::sleep_until(deadline); }

}  // namespace ruze::qzm_sender
