// The hand-off between the program sender task and its clip players: what the task gives a
// player, what a player hands back when it stops (`ClipOutcome`), the command rules every player
// shares, and the encoder and reconfiguration steps the task calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_state.h"
#include "playback/decode_threads.h"
#include "qzm/qzm_sender.h"
#include "qzm_sender/link.h"
#include "qzm_sender/mixer.h"
#include "qzm_sender/qzm_command.h"
#include "qzm_sender/encoded_player.h"
#include "qzm_sender/raw_player.h"
#include "qzm_sender/sender_io.h"

namespace ruze::playback {
class AudioCache;
}  // namespace ruze::playback

namespace ruze::qzm_sender {

using Nv12Frame = playback::Nv12Frame;

struct ClipOutcome {
    struct NextPlay {
        PlayCmd play;
    };
    struct Ended {
        Nv12Frame last_frame;
    };
    struct Stopped {};
    struct Restart {
        std::optional<double> end_secs;
        std::string clip_id;
        double loop_start_secs = 0;
        bool loop_enabled = false;
    };
    struct Paused {
        Nv12Frame last_frame;  // empty: nothing to hold
    };
    struct Failed {
        std::string error;
    };
    std::variant<NextPlay, Ended, Stopped, Restart, Paused, Failed> v;
};

// The working encoder the choice settled on.
struct EncoderChoice {
    std::string name;
    bool vaapi = false;
    std::uint8_t codec = 1;  // 1 H.264, 2 H.265
};

// What the task gives a player for one clip.
// A raw clip's video send thread, kept from clip to clip for one link (the task makes a new one
// with a new link), so that neither a clip's start nor a loop's makes a thread and its stack.
struct LinkVideoSend {
    explicit LinkVideoSend(LinkPtr link);
    LinkPtr link;
    VideoSendThread thread;
};

struct ClipPlayerEnv {
    SenderIo* io = nullptr;
    LinkPtr sender;
    std::uint32_t width = 0, height = 0;
    const Nv12Frame* black_frame = nullptr;
    TimePoint task_start{};
    EmitFn emit;
    VolumeFn volume;
    std::shared_ptr<playback::PreviewFrameSlot> preview_frame;
    std::shared_ptr<playback::AudioCache> audio_cache;
    std::optional<EncoderChoice> encoder;
    std::uint32_t bitrate_kbps = 0, gop = 0;
    std::shared_ptr<playback::LinkEncoderStore> encoders;  // none: each clip opens its own
    std::shared_ptr<core::FramePool> frame_pool;           // the pictures' blocks; none: made per picture
    std::shared_ptr<LinkVideoSend> video_send;             // for `sender`; none: one for this clip
};

// A player: plays the clip from the play's start and returns how it stopped. The raw player is
// given the start frames (prefetched loop start or the held last frame).
using RawPlayer = std::function<ClipOutcome(ClipPlayerEnv&, const PlayCmd&, std::vector<Nv12Frame> start_frames)>;
using EncodedPlayer = std::function<ClipOutcome(ClipPlayerEnv&, const PlayCmd&)>;

ClipOutcome run_raw_clip(ClipPlayerEnv& env, const PlayCmd& play, std::vector<Nv12Frame> start_frames);
ClipOutcome run_encoded_clip_sender(ClipPlayerEnv& env, const PlayCmd& play);

// --- what both players' wiring shares ---

// The task's command queue and clock as a player sees them.
class TaskRawIo final : public RawPlayerIo {
public:
    explicit TaskRawIo(SenderIo& io) : io_(io) {}
    RawTime now() override { return io_.now(); }
    std::optional<QzmCommand> recv_until(RawTime deadline, bool& closed) override;

private:
    SenderIo& io_;
};

// The same for the encoded player; its sound wait of at most 5 ms per frame looks at the chunk
// queue in 1 ms steps and leaves the commands queued.
class TaskEncodedIo final : public EncodedPlayerIo {
public:
    explicit TaskEncodedIo(SenderIo& io) : io_(io), commands_(io) {}
    RawTime now() override { return io_.now(); }
    std::optional<QzmCommand> recv_until(RawTime deadline, bool& closed) override {
        return commands_.recv_until(deadline, closed);
    }
    std::optional<RawChunk> recv_chunk_until(RawChunkChannel& chunks, RawTime deadline) override;

private:
    SenderIo& io_;
    TaskRawIo commands_;
};

// Re-cuts a decode thread's sound into 3,200-float chunks on a thread of its own; the returned
// channel closes after the last chunk. Closes `decoded` once it stops reading.
std::shared_ptr<RawChunkChannel> start_audio_feeder(std::shared_ptr<playback::PcmBlockChannel> decoded);

// The play's frame rate when usable, else the file's, else 30/1.
FrameRate clip_frame_rate(const PlayCmd& play);

ClipOutcome outcome_of(RawResult r);

// --- command rules every player shares ---

// A newer play while `current` plays: Restart for the same path (byte for byte) from 0.0,
// otherwise NextPlay.
ClipOutcome outcome_of_new_play(const PlayCmd& current, PlayCmd newer);

// The start drain: while commands are ready, a further Play replaces the one in hand; Stop,
// Reconfigure or a closed queue give Stopped; the first other command ends the drain and is
// dropped. An outcome when the clip is not to start.
std::optional<ClipOutcome> drain_at_start(SenderIo& io, const PlayCmd& current);

// --- encoder choice and reconfiguration ---

// The first working encoder for a codec (1 H.264, 2 H.265), or none: then the sender goes raw.
std::optional<EncoderChoice> find_qzm_encoder(std::uint8_t codec);
// The text kept in `detected_encoder` for a choice.
std::optional<std::string> describe_qzm_encoder(const std::optional<EncoderChoice>& choice);

using LinkFactory = std::function<std::variant<LinkPtr, std::string>(const qzm::QzmSenderConfig&)>;
using EncoderFinder = std::function<std::optional<EncoderChoice>(std::uint8_t codec)>;

// The fixed parts of a sender's configuration.
struct SenderIdentity {
    std::string name;
    std::uint32_t width = 0, height = 0;
    std::uint8_t compress = 0, audio_only = 0;
};

// A sender's configuration: its identity with this codec and parity group, at 30/1.
qzm::QzmSenderConfig sender_config(const SenderIdentity& identity, std::uint8_t codec, std::uint8_t fec_n);

// The task's link settings in force; reconfiguration replaces them.
struct LinkInForce {
    LinkPtr sender;
    std::uint8_t codec = 0;
    std::uint32_t bitrate_kbps = 0, gop = 0;
    std::optional<EncoderChoice> encoder;
};

struct ReconfigureParts {
    SenderIdentity identity;
    std::shared_ptr<core::Locked<LinkPtr>> sender_slot;
    std::shared_ptr<core::Locked<std::optional<std::string>>> detected_encoder;
    LinkFactory create_link;
    EncoderFinder find_encoder;
};

// Ends the stream of the sender in force and retires it (control loop stopped, ring closed, so
// that its successor of the same name gets the ring), then builds the successor with this codec
// and parity group at 30/1 and publishes it in the handle's slot. The creation error otherwise.
std::variant<LinkPtr, std::string> replace_link(const ReconfigureParts& parts, QzmLink& old, std::uint8_t codec,
                                                std::uint8_t fec_n);

// Ends the current stream, settles the encoder, builds the new sender and publishes it. The
// error text when the new sender cannot be created (the task then stops).
std::optional<std::string> reconfigure_qzm_sender(const core::QzmReconfig& taken, const ReconfigureParts& parts,
                                                  LinkInForce& in_force);

}  // namespace ruze::qzm_sender
