// The NDI worker's orders and the calls that queue them. Header-only, so that any subsystem can
// order the NDI output about without linking it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "core/app_state.h"
#include "core/channel.h"
#include "core/clip_markers.h"
#include "core/command_result.h"
#include "core/task_end.h"

namespace ruze::output {

struct NdiCommand {
    // Start a clip, replacing whatever plays.
    struct Play {
        std::optional<double> end_secs;  // the out marker; none: to the end of the file
        std::string path;
        std::string clip_id;
        double start_secs = 0.0;
        double in_point_secs = 0.0;  // where a looping clip restarts
        std::optional<std::pair<std::int32_t, std::int32_t>> frame_rate;
        bool audio_only = false;
        bool loop_mode = false;  // used when the loop flags hold nothing for the clip
    };
    // Move the end of whatever clip plays when the worker takes it.
    struct SetEnd {
        std::optional<double> end_secs;
    };
    struct Pause {};
    struct Stop {};

    std::variant<Play, SetEnd, Pause, Stop> message;
};

inline constexpr std::size_t kNdiCommandCapacity = 8;

class NdiCommandChannel : public core::BoundedChannel<NdiCommand> {
public:
    NdiCommandChannel() : BoundedChannel(kNdiCommandCapacity) {}
};

// What the NDI output says of itself, and the thread it runs on. available is true only while
// NDI is enabled and its source is up (the runtime initialised and the sender created); failure
// holds why it is not when NDI is enabled. Dropping the last handle closes the channel, so the
// worker shuts its source down, and waits for it.
class NdiOutputState {
public:
    NdiOutputState() = default;
    NdiOutputState(const NdiOutputState&) = delete;
    NdiOutputState& operator=(const NdiOutputState&) = delete;
    ~NdiOutputState() { stop(std::chrono::steady_clock::time_point::max()); }

    // Ends the worker: its channel closes, it shuts its source down (the sender flushed and
    // destroyed, the runtime released) and it is joined, at most until the deadline. True when
    // the worker is gone (or never ran).
    bool stop(std::chrono::steady_clock::time_point deadline) {
        std::lock_guard lock(stop_mutex_);
        if (channel_) channel_->close();
        if (!worker_.joinable()) return true;
        if (deadline != std::chrono::steady_clock::time_point::max() && !worker_end_->wait_until(deadline))
            return false;
        worker_.join();
        return true;
    }

    bool available() const { return available_.load(); }
    std::optional<std::string> failure() const {
        std::lock_guard lock(failure_.mutex);
        return failure_.value;
    }

    void set_available(bool up) { available_ = up; }
    void set_failure(std::string text) {
        std::lock_guard lock(failure_.mutex);
        failure_.value = std::move(text);
    }
    // The consumer of the channel, the worker or the drain, on a thread of its own.
    template <class Body>
    void run(std::shared_ptr<NdiCommandChannel> channel, Body body) {
        channel_ = std::move(channel);
        worker_ = std::thread([end = worker_end_, body = std::move(body)]() mutable {
            core::SetsEndOnExit sets(end);
            body();
        });
    }

private:
    std::atomic<bool> available_{false};
    mutable core::Locked<std::optional<std::string>> failure_;
    std::shared_ptr<NdiCommandChannel> channel_;
    std::mutex stop_mutex_;
    std::shared_ptr<core::TaskEnd> worker_end_ = std::make_shared<core::TaskEnd>();
    std::thread worker_;
};

// For the output status: true only when NDI is enabled and its source is up.
inline bool ndi_available(const core::NdiHandle& ndi) { return ndi.state && ndi.state->available(); }

// How long an order waits for a free slot before it is refused.
inline constexpr std::chrono::milliseconds kNdiOrderWait{250};

// Queues one order without blocking the caller for long: with all 8 slots taken, a fire replaces
// the oldest queued fire (the latest fire wins), any other order waits kNdiOrderWait. Hands the
// order back when refused, when the worker's end is gone or when there is no channel.
inline std::optional<NdiCommand> send_ndi_command(const core::NdiHandle& ndi, NdiCommand command) {
    if (!ndi.commands) return command;
    return ndi.commands->send_within(std::move(command), kNdiOrderWait, [](const NdiCommand& c) {
        return std::holds_alternative<NdiCommand::Play>(c.message);
    });
}

// The answer of a command whose orders an output did not take within the bound (its queue stayed
// full); null when every output took them or has ended.
inline core::CommandResult refused_or_null(bool ndi_refused, bool link_refused) {
    if (ndi_refused && link_refused)
        return core::CommandResult::error("output busy: the NDI and link outputs did not take the order");
    if (ndi_refused) return core::CommandResult::error("output busy: the NDI output did not take the order");
    if (link_refused) return core::CommandResult::error("output busy: the link output did not take the order");
    return core::CommandResult::null();
}

// A handed-back order that the worker would have taken: its queue stayed full.
inline bool ndi_order_refused(const core::NdiHandle& ndi, bool handed_back) {
    return handed_back && ndi.commands && !ndi.commands->closed();
}

// A fresh play starts from the clip's stored loop flag: a live change made with set_loop_mode
// lasts until the next play of that clip. True when the order was handed back.
inline bool ndi_play(const core::NdiHandle& ndi, std::optional<double> end_secs, std::string path,
                     std::string clip_id, double start_secs, double in_point_secs,
                     std::optional<std::pair<std::int32_t, std::int32_t>> frame_rate, bool audio_only,
                     bool loop_mode) {
    if (ndi.loop_flags) {
        std::lock_guard lock(ndi.loop_flags->mutex);
        ndi.loop_flags->value.erase(clip_id);
    }
    // An end that is not after the in point would play nothing: the clip plays to its file's end.
    end_secs = core::playable_end(end_secs, in_point_secs);
    return send_ndi_command(ndi, NdiCommand{NdiCommand::Play{end_secs, std::move(path), std::move(clip_id),
                                                             start_secs, in_point_secs, frame_rate, audio_only,
                                                             loop_mode}})
        .has_value();
}

// The HTTP API's start routes take the same road as a fire from the page.
inline void ndi_play_from_api(const core::NdiHandle& ndi, std::optional<double> end_secs, std::string path,
                              std::string clip_id, double start_secs, double in_point_secs,
                              std::optional<std::pair<std::int32_t, std::int32_t>> frame_rate, bool audio_only,
                              bool loop_mode) {
    ndi_play(ndi, end_secs, std::move(path), std::move(clip_id), start_secs, in_point_secs, frame_rate, audio_only,
             loop_mode);
}

}  // namespace ruze::output
