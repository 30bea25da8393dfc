// A link sender task's orders and the calls that queue them. Header-only, so that any subsystem
// can order a link sender about without linking it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/app_state.h"
#include "core/channel.h"
#include "core/clip_markers.h"

namespace ruze::qzm_sender {

struct QzmCommand {
    // Start a clip on this sender, replacing whatever plays (the program sender).
    struct Play {
        std::optional<double> end_secs;  // the out marker; none: to the end of the file
        std::string path;
        std::string clip_id;
        double start_secs = 0.0;
        double loop_start_secs = 0.0;  // where a looping clip restarts
        std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_rate;
        bool audio_only = false;
        bool loop_enabled = false;  // used when the loop flags hold nothing for the clip
    };
    // Add a clip to the audio sender's mix.
    struct MixClip {
        std::optional<double> end_secs;
        std::string path;
        std::string clip_id;
        double start_secs = 0.0;
        double loop_start_secs = 0.0;
        bool loop_enabled = false;
    };
    // End one clip of the mix.
    struct StopMixClip {
        std::string clip_id;
    };
    // Move the end of whatever clip plays when the task takes it.
    struct SetEnd {
        std::optional<double> end_secs;
    };
    struct Pause {};
    // On the audio sender: ends every clip of the mix.
    struct Stop {};
    // The new settings wait in the handle's pending_reconfig slot.
    struct Reconfigure {};

    std::variant<Play, MixClip, StopMixClip, SetEnd, Pause, Stop, Reconfigure> message;
};

inline constexpr std::size_t kQzmCommandCapacity = 8;

class QzmCommandChannel : public core::BoundedChannel<QzmCommand> {
public:
    QzmCommandChannel() : BoundedChannel(kQzmCommandCapacity) {}
};

// How long an order waits for a free slot before it is refused.
inline constexpr std::chrono::milliseconds kQzmOrderWait{250};

// Queues one order without blocking the caller for long: with the queue full, a fire replaces the
// oldest queued fire (the latest fire wins), any other order waits kQzmOrderWait. Hands the order
// back when refused, when the sender task has ended or when there is no channel.
inline std::optional<QzmCommand> send_qzm_command(const core::QzmHandle& qzm, QzmCommand command) {
    if (!qzm.commands) return command;
    return qzm.commands->send_within(std::move(command), kQzmOrderWait, [](const QzmCommand& c) {
        return std::holds_alternative<QzmCommand::Play>(c.message);
    });
}

// A handed-back order that the sender task would have taken: its queue stayed full.
inline bool qzm_order_refused(const core::QzmHandle& qzm, bool handed_back) {
    return handed_back && qzm.commands && !qzm.commands->closed();
}

namespace detail {
inline void forget_loop_flag(const core::QzmHandle& qzm, const std::string& clip_id) {
    if (!qzm.loop_flags) return;
    std::lock_guard lock(qzm.loop_flags->mutex);
    qzm.loop_flags->value.erase(clip_id);
}
}  // namespace detail

// A fresh play forgets a live loop change made while the clip played before. True when the order
// was handed back (as for qzm_mix_clip).
inline bool qzm_play(const core::QzmHandle& qzm, std::optional<double> end_secs, std::string path,
                     std::string clip_id, double start_secs, double loop_start_secs,
                     std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_rate, bool audio_only,
                     bool loop_enabled) {
    detail::forget_loop_flag(qzm, clip_id);
    // An end that is not after the loop start would play nothing: the clip plays to its file's end.
    end_secs = core::playable_end(end_secs, loop_start_secs);
    return send_qzm_command(qzm, QzmCommand{QzmCommand::Play{end_secs, std::move(path), std::move(clip_id),
                                                             start_secs, loop_start_secs, frame_rate, audio_only,
                                                             loop_enabled}})
        .has_value();
}

inline bool qzm_mix_clip(const core::QzmHandle& qzm, std::optional<double> end_secs, std::string path,
                         std::string clip_id, double start_secs, double loop_start_secs, bool loop_enabled) {
    detail::forget_loop_flag(qzm, clip_id);
    end_secs = core::playable_end(end_secs, loop_start_secs);
    return send_qzm_command(qzm, QzmCommand{QzmCommand::MixClip{end_secs, std::move(path), std::move(clip_id),
                                                                start_secs, loop_start_secs, loop_enabled}})
        .has_value();
}

}  // namespace ruze::qzm_sender
