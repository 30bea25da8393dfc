// The per-clip decode workers of the link sender: one opens a clip at a start position and
// decodes it (NV12 pictures, or access units encoded in process) with its sound, as fast as the
// bounded channels let it. Neither paces to real time; the consumer reads at its own frame rate.
//
// Contract of both workers:
//   - pictures (or access units) go on `frames`, 48 kHz stereo float blocks on `audio`; each send
//     waits while its channel is full;
//   - the end shows as both channels closing: at the end point, at the end of the file, on an
//     error (logged as "[av] ... decode error for '{path}': {text}"), or when the consumer drops
//     the frame channel's receiving end (noticed at the next picture send);
//   - a consumer must drain both channels: a full audio channel holds the pictures back too;
//   - every sixth picture goes to `preview` (when set) before it is sent.
// Start either on a thread of its own and never join it: std::thread(nv12_decode_thread,
// std::move(job)).detach().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "platform/result.h"
#include "playback/av_decode.h"
#include "playback/preview_frame.h"

namespace ruze::playback {

class LinkEncoderStore;

// What the encoded worker sends per encoder packet: the access unit in Annex B (never empty)
// and, paired first in first out, the picture it was encoded from (none for units that only the
// final flush of the bitstream filter gave).
struct EncodedFrame {
    std::vector<std::uint8_t> access_unit;
    std::optional<Nv12Frame> raw_frame;
};

using Nv12FrameChannel = core::BoundedChannel<Nv12Frame>;
using EncodedFrameChannel = core::BoundedChannel<EncodedFrame>;
using PcmBlockChannel = core::BoundedChannel<PcmBlock>;

// The capacities the link sender gives the channels.
constexpr std::size_t kFrameChannelCapacity = 4;
constexpr std::size_t kAudioChannelCapacity = 8;

struct Nv12DecodeJob {
    std::optional<double> end_secs;  // out point; none = to the end of the file
    std::string path;
    std::shared_ptr<Nv12FrameChannel> frames;  // closed by the worker when it ends
    std::shared_ptr<PcmBlockChannel> audio;    // closed by the worker when it ends
    double start_secs = 0.0;
    std::shared_ptr<PreviewFrameSlot> preview;  // optional
    std::uint32_t width = 0;                    // output size: even, at least 2
    std::uint32_t height = 0;
    // Where the pictures' blocks come from (when its blocks have the pictures' size); none: each
    // picture is made for itself.
    std::shared_ptr<core::FramePool> pool;
};

// The first picture sent is the one whose display interval covers start_secs (earlier ones are
// decoded and dropped), the sound starts at start_secs' own sample; a picture at or past
// end_secs ends the worker without draining; at the end of the file the decoder is drained and
// its last pictures sent too.
void nv12_decode_thread(Nv12DecodeJob job);

struct EncodedDecodeJob {
    std::optional<double> end_secs;
    std::string path;
    std::string encoder;  // FFmpeg encoder name: "libx264", "libx265", "h264_nvenc", ...
    std::shared_ptr<EncodedFrameChannel> frames;
    std::shared_ptr<PcmBlockChannel> audio;
    double start_secs = 0.0;
    std::shared_ptr<PreviewFrameSlot> preview;
    // Encoder frame rate; none = the stream's average rate, else 30/1. Both terms above zero.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_rate;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t gop_size = 0;
    bool vaapi = false;  // encode from VAAPI surfaces on /dev/dri/renderD128
    bool hevc = false;   // chooses hevc_mp4toannexb over h264_mp4toannexb
    // Where a software encoder is taken from and handed back to at the end (none: opened for
    // this clip alone).
    std::shared_ptr<LinkEncoderStore> encoders;
    std::shared_ptr<core::FramePool> pool;  // the NV12 pictures' blocks, as for the NV12 worker
};

// No B-frames, so units come in picture order; "[av] encoded first AU sent (frame_pts={})" is
// logged once the first unit went out, with the index of the picture just encoded. At the end point or the end of the file the
// encoder is flushed (pictures the video decoder still holds at the end are not encoded). With
// QZM_JITTER_LOG set (any value) slow pictures are logged as "[QZM-JITTER] producer f{}: ...".
void encoded_decode_thread(EncodedDecodeJob job);

// The same bodies, answering how they ended (an error text, or success) for callers and tests
// that want it; the thread entries above log the error and drop it.
platform::Status run_nv12_decode(Nv12DecodeJob& job);
platform::Status run_encoded_decode(EncodedDecodeJob& job);

// The timing log's verdict for one picture (milliseconds): the warning line when decoding or
// encoding took over 20 ms or the whole picture over 33 ms, else empty.
std::string jitter_line(std::uint64_t frame_index, double dec_ms, double scale_ms, double enc_ms);

}  // namespace ruze::playback
