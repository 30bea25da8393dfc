// The encoded clip player: the raw player's twin for H.264/H.265. It paces the pipeline's access
// units to the clip's frame rate on absolute deadlines (unit n is due at the pacing origin + n x
// frame interval), keeps the sound one chunk ahead of the picture clock without ever holding a
// frame back more than 5 ms for it, copies the raw pictures into the shared-memory ring while a
// local reader is attached, and stops at the end of the file, at the out marker or on a command.
//
// The pipeline (decode, scale, encode) works ahead into its bounded queue of 4; the player only
// takes what is ready and otherwise waits on its command queue, so a slow encoder or a disk stall
// makes a unit late but never moves the later deadlines.
//
// Clock and commands come through `EncodedPlayerIo`, what it sends through `EncodedSink`, and the
// pipeline is started through a callback, so that the timing is checked on a virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "playback/decode_threads.h"
#include "qzm_sender/raw_player.h"

namespace ruze::qzm_sender {

using EncodedUnit = playback::EncodedFrame;
using EncodedUnitChannel = playback::EncodedFrameChannel;

// True when the Annex-B unit holds an IDR slice (NAL type 5).
bool is_h264_keyframe(std::span<const std::uint8_t> au);
// True when the Annex-B unit holds an IDR picture (NAL type 19 or 20).
bool is_hevc_keyframe(std::span<const std::uint8_t> au);

class EncodedPlayerIo : public RawPlayerIo {
public:
    // The next chunk, waiting at most until the deadline without taking commands (they stay
    // queued). None at the deadline or when the channel is closed and empty.
    virtual std::optional<RawChunk> recv_chunk_until(RawChunkChannel& chunks, RawTime deadline) = 0;
};

class EncodedSink : public ClipSink {
public:
    // flags: 1 for a key frame, else 0.
    virtual void send_encoded_frame(std::uint64_t ts_ns, const std::vector<std::uint8_t>& au, std::uint8_t flags) = 0;
    virtual void write_shm_frame(std::uint64_t ts_ns, const RawFrame& nv12) = 0;
    virtual std::uint32_t shm_receiver_count() = 0;
};

// The queues of one play, as the pipeline and the audio feeder fill them.
struct EncodedChannels {
    std::shared_ptr<EncodedUnitChannel> units;  // from the pipeline thread
    std::shared_ptr<RawChunkChannel> chunks;    // from the audio feeder
};

struct EncodedPlayInputs {
    PlayCmd play;  // its start_secs is where decoding begins (the loop start on a restart)
    std::uint8_t codec = 1;  // 2 H.265, anything else H.264
    RawTime stream_epoch{};  // every timestamp is nanoseconds since it
    // The file's own rate, run only when the play carries no usable one; a throw counts as
    // no answer (30/1).
    std::function<std::pair<std::int32_t, std::int32_t>()> probe_rate;
    // Starts the pipeline and the feeder at the chosen rate. Not called when the clip is not to
    // start.
    std::function<EncodedChannels(FrameRate)> start;
};

// Plays one clip: the start drain, the frame rate, then the pipeline and the paced sending. The
// result's Ended and Paused carry no frame. Closes the receiving ends of both queues when it
// returns, so that the pipeline and the feeder stop.
RawResult play_encoded_clip(EncodedPlayerIo& io, EncodedSink& sink, EncodedPlayInputs in);

}  // namespace ruze::qzm_sender
