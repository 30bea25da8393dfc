// The program sender's task: the idle loop (black frame, heartbeats, silence), the dispatch of
// plays to the clip players, what follows each clip (loop, next clip, pause, stop), the
// audio-only path and reconfiguration from the pending slot.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "qzm_sender/clip_player.h"

namespace ruze::qzm_sender {

inline constexpr Nanos kIdleTickFast{33'333'333};
inline constexpr Nanos kIdleTickSlow{500'000'000};
inline constexpr Nanos kPausedResend{33'000'000};
inline constexpr Nanos kNextClipGap{25'000'000};
inline constexpr Nanos kLoopGap{35'000'000};

// Starts (or joins) the background decode of a whole audio clip.
using AudioLoader = std::function<std::shared_future<DecodedClip>(const std::string& path)>;
using LogFn = std::function<void(const std::string& line)>;
// Starts decoding the first frames at a looping clip's loop start in the background, so that the
// loop restarts on them while the player reopens the file; nobody waits for it. Dropping the
// future releases it.
using PrefetchedFrames = std::future<std::vector<Nv12Frame>>;
using Prefetcher = std::function<PrefetchedFrames(const std::string& path, double loop_start_secs,
                                                  std::uint32_t width, std::uint32_t height)>;

// The real one: at most 15 frames from the loop start, decoded on a thread of its own; any
// failure gives an empty list.
PrefetchedFrames prefetch_qzm_frames(const std::string& path, double loop_start_secs, std::uint32_t width,
                                     std::uint32_t height);
// The same, decoding into blocks of `pool`.
Prefetcher pooled_prefetcher(std::shared_ptr<core::FramePool> pool);

// The NV12 blocks a program sender keeps for its clips' pictures: the frames in flight of a raw
// clip (decoder queue 4, the decoder's and the pacer's own, the send queue 2 and the frame going
// out), a loop start's 15 prefetched frames while the last pass's 15 start it, and the held
// frame, so that steady playback makes none: 40 blocks, but at most 128 MB of them (1080p keeps
// 40, 4K 10), never fewer than 10. Made (and their pages touched) when the pool is.
inline constexpr std::size_t kNv12PoolSpare = 40;
inline constexpr std::size_t kNv12PoolBudget = std::size_t(128) << 20;
std::shared_ptr<core::FramePool> make_nv12_pool(std::uint32_t width, std::uint32_t height);

// Where the task's own pictures go (the idle black, the paused picture). The real one hands them
// to a send thread of the task, so that a command is never kept waiting behind a frame's fan-out
// (most of a frame period for raw 1080p); the link's video timeline keeps the spacing when a
// clip's frames follow at once.
class HeldFrameSender {
public:
    virtual ~HeldFrameSender() = default;
    // To the ring and the UDP receivers, or (`udp_only`) to the UDP receivers alone; a UDP-only
    // frame is a resend and is skipped while an earlier frame is still going out.
    virtual void send(LinkPtr link, std::uint64_t ts, Nv12Frame frame, bool udp_only) = 0;
    // Returns once every frame handed over has gone out.
    virtual void drain() = 0;
};

// On a thread of its own; its destructor lets the frames handed over go out, then joins.
std::unique_ptr<HeldFrameSender> make_threaded_held_sender();
// On the caller's thread.
std::unique_ptr<HeldFrameSender> make_direct_held_sender();

struct ProgramTaskEnv {
    SenderIo* io = nullptr;
    ReconfigureParts parts;
    std::uint8_t codec = 0;
    std::uint32_t bitrate_kbps = 0, gop = 0;
    std::uint8_t fec_n = 1;
    std::shared_ptr<core::Locked<std::optional<core::QzmReconfig>>> pending;
    std::shared_ptr<playback::PreviewFrameSlot> preview_frame;
    std::shared_ptr<playback::AudioCache> audio_cache;
    LoopFlagFn loop_flag;
    VolumeFn volume;
    EmitFn emit;
    LogFn log_error;
    RawPlayer raw;
    EncodedPlayer encoded;
    AudioLoader load_audio;
    Prefetcher prefetch;  // none: loops restart on the held last frame
    // Keeps the software encoder open between clips; none: each clip opens its own.
    std::shared_ptr<playback::LinkEncoderStore> encoders;
    std::function<std::unique_ptr<HeldFrameSender>()> held_sender;  // none: the threaded one
    // The clips' NV12 picture blocks (the pictures of the output size come from it); none: the
    // task makes one of the output size.
    std::shared_ptr<core::FramePool> frame_pool;
};

// The NV12 black of the output size: luma 16, chroma 128.
Nv12Frame make_black_frame(std::uint32_t width, std::uint32_t height);

// Runs until the command queue is closed. The text that stopped it early (a sender that could not
// be rebuilt), if any.
std::optional<std::string> run_program_sender(ProgramTaskEnv env);

// The error line of a failing clip, at most once per few seconds for the same failure (a looping
// clip that keeps failing retries every 35 ms): the first at once, then a count of the repeats.
class FailureLog {
public:
    explicit FailureLog(Nanos every = std::chrono::seconds(5)) : every_(every) {}
    void failed(const std::string& path, const std::string& error, TimePoint now, const LogFn& log);

private:
    Nanos every_;
    std::string key_;
    TimePoint last_{};
    std::uint64_t repeats_ = 0;
};

}  // namespace ruze::qzm_sender
