// What a sender task waits on: its command queue and its clock. The tasks run on the steady
// clock with absolute deadlines; tests drive them on a virtual clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "qzm_sender/qzm_command.h"

namespace ruze::qzm_sender {

using PlayCmd = QzmCommand::Play;
using MixClipCmd = QzmCommand::MixClip;
using StopMixClipCmd = QzmCommand::StopMixClip;
using SetEndCmd = QzmCommand::SetEnd;
using PauseCmd = QzmCommand::Pause;
using StopCmd = QzmCommand::Stop;
using ReconfigureCmd = QzmCommand::Reconfigure;

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Nanos = std::chrono::nanoseconds;

struct Received {
    enum class Kind { Command, Timeout, Closed };
    Kind kind = Kind::Timeout;
    QzmCommand command{QzmCommand::Stop{}};  // meaningful only for Kind::Command
    bool is_command() const { return kind == Kind::Command; }
    bool closed() const { return kind == Kind::Closed; }
    bool timed_out() const { return kind == Kind::Timeout; }
    template <class M>
    const M* get() const {
        return kind == Kind::Command ? std::get_if<M>(&command.message) : nullptr;
    }
    template <class M>
    M* get() {
        return kind == Kind::Command ? std::get_if<M>(&command.message) : nullptr;
    }
    template <class M>
    bool is() const {
        return get<M>() != nullptr;
    }
};

class SenderIo {
public:
    virtual ~SenderIo() = default;
    virtual TimePoint now() = 0;
    // The next command, waiting at most until the deadline.
    virtual Received recv_until(TimePoint deadline) = 0;
    // A command that is ready now (Timeout when none is).
    virtual Received try_recv() = 0;
    // Waits without taking commands (they stay queued).
    virtual void sleep_until(TimePoint deadline) = 0;

    Received recv_for(Nanos d) { return recv_until(now() + d); }
    void sleep_for(Nanos d) { sleep_until(now() + d); }
};

}  // namespace ruze::qzm_sender

namespace ruze::qzm_sender {

// The real one: the task's command queue on the steady clock.
class ChannelIo final : public SenderIo {
public:
    explicit ChannelIo(std::shared_ptr<QzmCommandChannel> channel) : channel_(std::move(channel)) {}
    TimePoint now() override;
    Received recv_until(TimePoint deadline) override;
    Received try_recv() override;
    void sleep_until(TimePoint deadline) override;

private:
    std::shared_ptr<QzmCommandChannel> channel_;
};

}  // namespace ruze::qzm_sender
