// What one clip run on the NDI output shares with the worker: the commands it takes while it
// lasts, the clock its waits run on, and how it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/app_state.h"
#include "core/events.h"
#include "core/host.h"
#include "platform/result.h"
#include "output/clip_decode.h"
#include "output/ndi_command.h"
#include "output/ndi_frames.h"
#include "platform/ndi_runtime.h"

namespace ruze::output {

using SteadyClock = std::chrono::steady_clock;

// The worker's end of the command channel together with the clock that its timed waits use;
// tests put a clock of their own under it.
class NdiCommandSource {
public:
    struct Taken {
        enum Kind { Command, Empty, Closed } kind = Empty;
        std::optional<NdiCommand> command;
    };

    explicit NdiCommandSource(std::shared_ptr<NdiCommandChannel> channel) : channel_(std::move(channel)) {}
    virtual ~NdiCommandSource() = default;

    // Without waiting.
    Taken try_take();
    // Waits until a command comes or the deadline passes (Empty).
    virtual Taken take_until(SteadyClock::time_point deadline);
    virtual SteadyClock::time_point now() { return SteadyClock::now(); }

protected:
    std::shared_ptr<NdiCommandChannel> channel_;
};

struct ClipOutcome {
    struct Ended {};
    struct Stopped {};
    struct NewPlay {
        NdiCommand::Play play;
    };
    struct Paused {
        Pixels pixels;  // the last picture sent; empty from an audio-only run
    };
    struct Failed {
        platform::Error error;
    };
    std::variant<Ended, Stopped, NewPlay, Paused, Failed> value;
    // Whether the run put any of the clip on the output (a picture, or sound for an audio-only
    // clip): a run that did not is one that failed at once, whatever its outcome.
    bool played = false;
};

using VolumeTable = core::ClipVolumes;

// The programs the readers start (tool_path_beside_exe, or what a test names).
struct ReaderTools {
    std::string ffmpeg;
    std::string ffprobe;
};

// The picture on the output while nothing newer is ready: the last one sent, or black, with
// the rate it went out at and the slot of the runtime's clock it last went out in. Kept by the
// worker from run to run, so that a run (or its fallback) repeats it on the same cadence.
struct HeldPicture {
    Pixels pixels;
    FrameRate rate{30, 1};
    SteadyClock::time_point slot{};
};

// The length of one slot of the runtime's video clock at this rate.
SteadyClock::duration period_of(FrameRate rate);
// The picture on the output went out at now: its slot is the one after the last, since the
// runtime's clock keeps its cadence for a picture a little late; more than a period late starts
// it anew.
void note_sent(HeldPicture& held, SteadyClock::time_point now, FrameRate rate);
// When the held picture goes out again if nothing newer comes: half a period after the slot
// that went by without a new one.
SteadyClock::time_point repeat_deadline(const HeldPicture& held, FrameRate rate);

// Borrowed by a run from the worker for as long as it lasts.
struct RunContext {
    const platform::NdiSender& sender;
    NdiCommandSource& commands;
    core::Host& host;
    VolumeTable& volumes;
    std::uint32_t width;
    std::uint32_t height;
    const ReaderTools& tools;
    const NDIlib_video_frame_v2_t& black;  // made once by the worker
    HeldPicture& held;               // repeated while the clip opens or stalls; the run keeps it current
    const PassStarter& start_pass;   // the in-process decoding of one pass
    std::function<void()> on_playing = {};  // called once, after the clip's first picture went out
    std::shared_ptr<core::FramePool> pictures = nullptr;  // the passes' picture blocks
};

// The clip's live volume as a 32-bit float, 1.0 when it has none.
float live_volume(VolumeTable& volumes, const std::string& clip_id);

// 16 silent planar frames sent one after the other: 533 ms handed to the runtime at once.
void send_ndi_silence(const platform::NdiSender& sender);

// Emits a number event ("ndi-audio-level", "ndi-audio-clip-level"); failures are the host's.
void emit_level(core::Host& host, std::string_view event, float level);

// Takes the orders queued before a clip starts: a newer Play or a Stop ends the clip unstarted.
std::optional<ClipOutcome> drain_before_start(RunContext& ctx);

// The run of a clip with a picture, decoded in process (the pass given, e.g. one decoded ahead
// for a loop, or a new one) and paced by the runtime's video clock; each chunk of sound goes out
// with the picture it belongs to. When the file can't be opened in process, the ffmpeg readers
// play it instead.
ClipOutcome ndi_play_clip(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                          const std::string& clip_id, double start_secs, std::optional<FrameRate> frame_rate,
                          std::unique_ptr<ClipPass> pass = nullptr);

// The same run with two ffmpeg readers: one writes BGRA pictures, the other real-time sound.
ClipOutcome ndi_play_clip_ffmpeg(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                                 const std::string& clip_id, double start_secs,
                                 std::optional<FrameRate> frame_rate);

// The audio-only run's ffmpeg reader, started (with its feeder) on a thread of its own as the
// picture run's readers are.
struct AudioReader {
    std::shared_ptr<core::BoundedChannel<AudioChunk>> sound;  // its chunks; closed after the last
    std::shared_ptr<void> keep;  // the reader runs while this is held; dropping it stops it there
    std::optional<double> live_end;  // the out point, with the SetEnd taken while it started
};
// The reader, or how the run ended while it started; the black picture goes out at every slot
// meanwhile.
std::variant<AudioReader, ClipOutcome> start_ndi_audio_reader(RunContext& ctx, const std::optional<double>& end_secs,
                                                              const std::string& path, double start_secs);

// The run of an audio-only clip: its sound over the black picture on a 33 ms tick.
ClipOutcome ndi_play_audio_only(RunContext& ctx, const std::optional<double>& end_secs, const std::string& path,
                                const std::string& clip_id, double start_secs);

// The readers' command lines (without the program), for the runs and their tests.
std::vector<std::string> probe_args(const std::string& path);
std::vector<std::string> video_reader_args(const std::string& path, double start, const std::optional<double>& end,
                                           std::uint32_t width, std::uint32_t height);
std::vector<std::string> audio_reader_args(const std::string& path, double start, const std::optional<double>& end);

}  // namespace ruze::output
