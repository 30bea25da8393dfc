// The NDI output worker: owns the program's NDI source for the whole run, feeds it black and
// silence while idle, plays the clips its channel asks for one at a time, holds the picture
// while paused, loops or reports ended clips.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "output/ndi_run.h"

namespace ruze::output {

using LoopTable = core::LoopFlags;

// The pause before a looping clip that failed at once is started again: 35 ms, doubling up to
// 2 s; back to 35 ms once a clip played.
class RestartBackoff {
public:
    static constexpr std::chrono::milliseconds kFirst{35};
    static constexpr std::chrono::milliseconds kMax{2000};
    std::chrono::milliseconds next();
    void reset() { next_ = kFirst; }

private:
    std::chrono::milliseconds next_ = kFirst;
};

// The same failure of the same file is logged once, then at most once per interval with the
// count of the repeats in between.
class FailureLog {
public:
    static constexpr std::chrono::seconds kInterval{10};
    // The line to write now for this failure, or empty when it is held back.
    std::string line(const std::string& path, const std::string& error, SteadyClock::time_point now);

private:
    struct Seen {
        std::string error;
        SteadyClock::time_point logged;
        std::uint64_t held = 0;
    };
    std::map<std::string, Seen> seen_;
};

// Opens the runtime and the source. On failure writes the worker's line to standard error and
// answers the failure's text.
platform::Result<std::unique_ptr<platform::NdiSender>> open_ndi_sender(const std::string& name, std::uint32_t width,
                                                             std::uint32_t height);

struct NdiWorkerConfig {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ReaderTools tools;
    PassStarter start_pass = start_clip_pass;  // tests put passes of their own under the runs
};

// The worker's loop on an open source; returns when the command channel closes, destroying
// the source (flush, then destroy) and releasing the runtime on the way out, after the clip
// decoders it started have ended (or a short deadline has passed).
void run_ndi_worker(std::unique_ptr<platform::NdiSender> sender, const NdiWorkerConfig& config,
                    NdiCommandSource& commands, core::Host& host, std::shared_ptr<VolumeTable> volumes,
                    std::shared_ptr<LoopTable> loops);

// Consumes and discards every command until the channel closes (NDI output switched off).
void drain_ndi_commands(NdiCommandSource& commands);

}  // namespace ruze::output
