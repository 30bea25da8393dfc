// One pass of a clip decoded in process for the NDI output, from a start position: pictures in
// the runtime's format (BGRA at the output size) with their file time, and the sound as
// 1,600-sample chunks with the file time of their first sample. Each side decodes on a thread of
// its own with its own open of the file, so neither waits for the other's place in the file and
// a stall of one shows as that side alone falling behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "platform/result.h"
#include "output/ndi_frames.h"

namespace ruze::output {

struct TimedPicture {
    double t = 0.0;                    // file time, seconds
    Pixels pixels;  // width x height x 4, B G R A
};

struct TimedChunk {
    double t = 0.0;  // file time of the chunk's first sample
    AudioChunk samples;
};

inline constexpr double kChunkSeconds = static_cast<double>(kChunkFrames) / kSampleRate;

using PictureChannel = core::BoundedChannel<TimedPicture>;
using ChunkChannel = core::BoundedChannel<TimedChunk>;

// How the picture side's opening went: it answers once it has its decoder, or cannot.
class PassOpening {
public:
    enum class Kind { Opening, Open, Failed };
    void open(FrameRate rate);
    // `refused`: no reader plays the path (it is there but is no regular file), so the run does
    // not hand it to ffmpeg, which would wait on a named pipe's writer for ever.
    void fail(platform::Error error, bool refused = false);
    Kind kind() const;
    FrameRate rate() const;
    platform::Error failure() const;
    bool refused() const;

private:
    mutable std::mutex m_;
    Kind kind_ = Kind::Opening;
    FrameRate rate_{30, 1};
    platform::Error error_;
    bool refused_ = false;
};

// The consumer's side of one pass. Dropping it closes both channels, which ends the decoding
// threads at their next packet or send.
struct ClipPass {
    std::shared_ptr<PictureChannel> pictures;
    std::shared_ptr<ChunkChannel> chunks;
    std::shared_ptr<PassOpening> opening;

    ClipPass();
    ~ClipPass();
    ClipPass(const ClipPass&) = delete;
    ClipPass& operator=(const ClipPass&) = delete;
};

struct ClipPassSpec {
    std::string path;
    double start_secs = 0.0;
    std::optional<double> end_secs;      // fixed for the pass: nothing at or past it is decoded
    std::optional<FrameRate> frame_rate;  // none: the stream's own rate, else 30/1
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool sound_only = false;  // no picture side; the sound side reports the opening
    // Where the pictures' blocks come from (when its blocks have the pictures' size); none: each
    // picture is made for itself.
    std::shared_ptr<core::FramePool> pool = nullptr;
};

// Pictures and chunks a pass decodes ahead of the output.
inline constexpr std::size_t kPassPictures = 4;
inline constexpr std::size_t kPassChunks = 16;

// Starts the two decoding threads and returns at once; the opening is reported on the pass.
std::unique_ptr<ClipPass> start_clip_pass(const ClipPassSpec& spec);

using PassStarter = std::function<std::unique_ptr<ClipPass>(const ClipPassSpec&)>;

// Decoding threads still running; waits up to limit for none (true when none is left). Other
// threads of a clip (the ffmpeg readers' owner) count while they hold the token.
std::size_t live_clip_decoders();
std::shared_ptr<void> count_clip_thread();
bool wait_for_clip_decoders(std::chrono::milliseconds limit);

}  // namespace ruze::output
