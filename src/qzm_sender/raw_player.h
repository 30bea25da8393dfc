// The raw clip player: paces decoded NV12 frames to the clip's frame rate on absolute deadlines
// (frame n is due at play start + n x frame duration), keeps the sound one chunk ahead of the
// picture clock, and stops at the end of the file, at the out marker or on a command.
//
// The player never waits on the decoder: the decode thread works ahead into the bounded frame
// channel, and the player only takes what is ready, waiting on its command queue (and clock) in
// between. A late frame is sent at once and the next keeps its own due time.
//
// The video send thread takes a frame only when it has sent the one before: a frame handed over
// leaves at once and never queues behind another. A frame that comes due while the thread still
// sends waits, the commands seen meanwhile, for at most two frame periods past its due time; later
// than that it is dropped, as is every such frame where the link cannot carry the clip's rate at
// all (raw 1080p at 60 fps), so that the clip keeps its clock; the log says how many at the clip's
// end. The sound goes one chunk ahead of the frames handed over, not of the clock: it is sent
// after its frame is handed over (or dropped), so while a frame waits its sound waits too, and at
// a receiver the picture trails its sound by no more than its own time on the link.
//
// The first picture is handed to the link as soon as it is decoded: its sound follows with the
// same clock (the first chunk is stamped with the picture's timestamp), so the receiver plays
// both in step without the picture waiting for the sound. While the file opens, the black
// keep-alive starts only after a grace and never occupies the pacing thread, so that the link is
// free when the first picture comes.
//
// Everything the player touches goes through `RawPlayerIo` (clock and commands) and `RawSink`
// (link, events, volume), so that its timing is checked on a virtual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/frame_pool.h"
#include "qzm_sender/qzm_command.h"
#include "qzm_sender/sender_io.h"

namespace ruze::qzm_sender {

using RawClock = SteadyClock;
using RawTime = TimePoint;
using RawFrame = core::FrameBuffer;  // a shared handle: handing a frame on copies no pixels
using RawChunk = std::vector<float>;
using RawFrameChannel = core::BoundedChannel<RawFrame>;
using RawChunkChannel = core::BoundedChannel<RawChunk>;

struct FrameRate {
    std::uint32_t num = 30, den = 1;
    bool operator==(const FrameRate&) const = default;
};

// The clip's rate when both terms are above 0 (and not negatives cast to unsigned), else the
// probed rate under the same rule, else 30/1. A zero numerator would divide the frame duration
// by zero.
FrameRate choose_frame_rate(std::optional<std::pair<std::uint32_t, std::uint32_t>> from_play,
                            const std::function<std::pair<std::int32_t, std::int32_t>()>& probe);

// den x 1e9 / num nanoseconds, integer division.
std::uint64_t frame_duration_ns(FrameRate rate);

// The frames a clip shows from its in marker to its out marker: (end - start) x rate rounded
// half away from zero; negative gives 0 (the first frame is always shown).
std::uint64_t out_marker_frames(double end_secs, double start_secs, FrameRate rate);

constexpr std::uint64_t kChunkNs = 33'333'333;
constexpr std::size_t kVideoSendCapacity = 2;

// The waits both clip players share. The frame (or unit) and chunk channels have no shared
// wake-up with the command queue, so a player looks at them every poll step while it waits on
// its commands; the decoder normally works ahead, so this only matters while starting or after
// a stall.
constexpr std::chrono::milliseconds kPlayerPollStep{2};
constexpr std::chrono::milliseconds kPlayerMaxSleep{20};  // commands are seen at least this often
constexpr std::chrono::milliseconds kPlayerChunkWait{5};
// While the first frame is awaited it is looked for more often: it is what the fire waits for.
constexpr std::chrono::microseconds kWarmupPollStep{500};
// The longest the first picture waits for the link to finish an earlier picture (one keep-alive
// black or held frame takes at most 90 % of a period).
constexpr std::chrono::milliseconds kFirstFrameLinkWait{50};
constexpr std::chrono::milliseconds kFirstAudioWait{300};
// A frame waiting for the send thread is dropped once it is more than this many frame periods
// late: a link that stays behind (a starved send thread) must not let the clip fall behind its
// clock, nor the picture behind the sound the receivers already have, by more than about two
// frames.
constexpr std::uint64_t kMaxLinkLagFrames = 2;
// How often a frame waiting for the send thread looks again.
constexpr std::chrono::microseconds kLinkPollStep{500};
// While a clip opens, the receivers hold the picture they have; the black keep-alive begins this
// long after the fire, as each black frame occupies the link for most of a frame period.
constexpr std::chrono::milliseconds kWarmupBlackDelay{100};

// Nanoseconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t ns_between(RawTime from, RawTime to);

class RawPlayerIo {
public:
    virtual ~RawPlayerIo() = default;
    virtual RawTime now() = 0;
    // The next command, waiting at most until the deadline; none at the deadline. `closed` is
    // set when the queue has closed.
    virtual std::optional<QzmCommand> recv_until(RawTime deadline, bool& closed) = 0;
};

// What both clip players send besides their pictures, and the clip's live volume.
class ClipSink {
public:
    virtual ~ClipSink() = default;
    virtual void mark_shm_active() = 0;
    virtual void shm_heartbeat() = 0;
    virtual void send_audio(std::uint64_t ts_ns, const RawChunk& chunk) = 0;
    virtual void emit_level(const char* event, double level) = 0;
    // The clip's live volume (1.0 when none is set); read once per frame.
    virtual float volume() = 0;
    // Whether a picture handed to the link now leaves at once: nothing of an earlier picture (a
    // keep-alive black, a held frame) is still going out. A clip's clock starts when its first
    // picture leaves, so the first picture waits for this.
    virtual bool video_link_free(RawTime now) {
        (void)now;
        return true;
    }
};

class RawSink : public ClipSink {
public:
    // Sent from the pacing thread itself (warm-up and the first frame).
    virtual void send_video_frame(std::uint64_t ts_ns, const RawFrame& frame) = 0;
    virtual void send_video_frame_udp(std::uint64_t ts_ns, const RawFrame& frame) = 0;
    // Handed to the video send thread, which starts sending it at once. False while it still
    // sends an earlier frame (nothing is queued).
    virtual bool queue_video_frame(std::uint64_t ts_ns, RawFrame frame) = 0;
    // Whether the link carries frames of this size at this frame duration: it spends at most 90 %
    // of the duration on one (the budget it spreads a large frame over). A frame that finds the
    // send thread full waits for room when it does, and is dropped when it does not.
    virtual bool link_keeps_rate(std::size_t frame_bytes, std::uint64_t frame_ns) {
        (void)frame_bytes;
        (void)frame_ns;
        return true;
    }
    // The same for a frame to the UDP receivers only (the warm-up's black); false when the send
    // thread is busy. Without a send thread it is sent at once.
    virtual bool queue_video_frame_udp(std::uint64_t ts_ns, RawFrame frame) {
        send_video_frame_udp(ts_ns, frame);
        return true;
    }
    // The clip was stopped or replaced: the frames still waiting for the link are not sent (the
    // one going out finishes).
    virtual void drop_queued_frames() {}
};

struct RawPlayInputs {
    PlayCmd play;
    FrameRate rate;
    RawTime task_start{};
    const RawFrame* black_frame = nullptr;
    std::vector<RawFrame> start_frames;
    std::shared_ptr<RawFrameChannel> frames;  // from the decode thread
    std::shared_ptr<RawChunkChannel> chunks;  // from the audio feeder
};

struct RawResult {
    enum class Kind { Ended, Stopped, Paused, NextPlay, Restart, Failed };
    Kind kind = Kind::Stopped;
    RawFrame last_frame;           // Ended, Paused
    std::optional<PlayCmd> play;   // NextPlay, Restart (the newer play)
    std::string error;             // Failed
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_dropped = 0;  // of frames_sent, those the link could not carry
};

// The command rules every clip player shares.
// A newer play while `current` plays: Restart for the same path (byte for byte) from 0.0,
// otherwise NextPlay; either carries the newer play.
RawResult result_of_new_play(const PlayCmd& current, PlayCmd newer);
// The start drain: a further Play replaces the one in hand; Stop, Reconfigure or a closed queue
// stop; any other command ends the drain and is dropped. A result when the clip is not to start.
std::optional<RawResult> drain_raw_start(RawPlayerIo& io, const PlayCmd& current);
// At the end of the file, the commands ready now: a Play moves on to it (NextPlay, even for the
// same file from 0.0), a Pause pauses, Stop, Reconfigure or a closed queue stop; SetEnd, MixClip
// and StopMixClip are taken and the clip has ended (Ended, so that it loops or reports its end),
// as it has when nothing is queued.
RawResult result_at_end_of_file(RawPlayerIo& io);

// The video send thread: takes (timestamp, frame) pairs in order and hands each to `send` (or,
// for a frame queued with `try_queue_udp`, to `send_udp`), so that the pacing thread never waits
// on the link's packetising and fan-out. `queue` waits while two frames are pending; `try_queue`
// and `try_queue_udp` refuse unless the thread is idle, so that what the pacing thread hands over
// leaves at once. The destructor lets the queued frames go out, then joins.
class VideoSendThread {
public:
    using SendFn = std::function<void(std::uint64_t ts_ns, const RawFrame& frame)>;
    explicit VideoSendThread(SendFn send, SendFn send_udp = {});
    ~VideoSendThread();
    VideoSendThread(const VideoSendThread&) = delete;
    VideoSendThread& operator=(const VideoSendThread&) = delete;
    void queue(std::uint64_t ts_ns, RawFrame frame);
    bool try_queue(std::uint64_t ts_ns, RawFrame frame);
    bool try_queue_udp(std::uint64_t ts_ns, RawFrame frame);
    // The frames not yet taken by the thread are discarded.
    void drop_queued();
    // Nothing queued or being sent.
    bool idle() const { return pending_->load() == 0; }
    // Waits until the frames queued so far have gone out.
    void wait_idle() const;

private:
    struct Item {
        std::uint64_t ts_ns = 0;
        RawFrame frame;
        bool udp_only = false;
    };
    std::shared_ptr<core::BoundedChannel<Item>> channel_;
    std::shared_ptr<std::atomic<int>> pending_;  // queued or being sent
    std::thread thread_;
};

// Runs one clip from the decode thread's channels (already started). Closes both channels'
// receiving ends when it returns, so that the decode thread and the feeder stop.
RawResult play_raw_clip(RawPlayerIo& io, RawSink& sink, RawPlayInputs in);

}  // namespace ruze::qzm_sender
