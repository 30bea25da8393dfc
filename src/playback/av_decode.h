// The front end every in-process FFmpeg reader shares: open a file, choose and open its first
// video and audio decoders, seek, time frames, resample audio to 48 kHz stereo float and turn
// pictures into NV12 pictures of the output size, fitted and centred on black.
//
// Every FFmpeg object has one owner (the unique_ptr types below) and is freed on every path.
// Nothing here is shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame_pool.h"
#include "platform/result.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace ruze::playback {

// One picture of the output size: width x height luma bytes, then (width x height) / 2 bytes of
// interleaved Cb, Cr; rows packed (stride = width), limited range (black is 16 / 128). A shared
// handle: copies share the bytes, which are not written once the picture is handed on.
using Nv12Frame = core::FrameBuffer;

// Interleaved stereo float samples (left, right) at 48,000 Hz; even length, never empty when sent.
using PcmBlock = std::vector<float>;

constexpr int kOutputRate = 48000;

namespace av {
// Closes the container, and frees the watch of its interrupt callback when open_input set one.
struct FormatCloser {
    void operator()(AVFormatContext* f) const;
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
}  // namespace av

using FormatPtr = std::unique_ptr<AVFormatContext, av::FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, av::CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, av::FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, av::PacketFreer>;
using SwsPtr = std::unique_ptr<SwsContext, av::SwsFreer>;
using SwrPtr = std::unique_ptr<SwrContext, av::SwrFreer>;

inline FramePtr make_frame() { return FramePtr(av_frame_alloc()); }
inline PacketPtr make_packet() { return PacketPtr(av_packet_alloc()); }

// FFmpeg's text for an error code.
std::string av_error_text(int code);

// v with exactly `decimals` decimals (12.5 with 3 gives "12.500").
std::string fixed_decimals(double v, int decimals);

// An opened decoder of one stream.
struct Decoder {
    CodecPtr ctx;
    unsigned stream_index = 0;
    AVRational time_base{0, 1};
};

// What libav's interrupt callback decides from: libav calls it again and again while it waits in
// its own loops (an open, a read that gets no data). Progress (the file position moves) or a
// quiet spell since the last call (the reader was busy elsewhere, or paused) starts the wait
// anew; calls without progress for longer than the limit abort the operation (AVERROR_EXIT).
struct IoWatch {
    std::chrono::steady_clock::time_point last_call{};
    std::chrono::steady_clock::time_point deadline{};
    std::int64_t last_pos = 0;
    bool called = false;
};
inline constexpr std::chrono::seconds kIoStallLimit{10};
inline constexpr std::chrono::seconds kIoQuietGap{1};
bool io_stalled(IoWatch& watch, std::int64_t pos, std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::duration limit = kIoStallLimit);

// The one way this program opens a file with libav. Only a regular file is opened: the open of
// a FIFO or a device can wait for ever in the kernel, where no callback reaches. The context
// carries an interrupt callback (io_stalled) for its open and every later read. On failure the
// text tells why ("not a regular file", or FFmpeg's error text) and code is FFmpeg's code.
struct OpenedInput {
    FormatPtr fmt;
    int code = 0;
    std::string error;
    bool not_regular = false;
};
OpenedInput open_input(const std::string& path, int (*stop)(void*) = nullptr, void* opaque = nullptr);

// Adds a reason of the caller's to end the context's waits (a consumer gone), beside the stall
// deadline that open_input set; on a context opened otherwise it becomes the only one. (Given to
// open_input, it holds from the open on.)
void also_interrupt_when(AVFormatContext* fmt, int (*stop)(void*), void* opaque);

// open_input + avformat_find_stream_info. Errors: "nul byte found in provided data at
// position: {}", "Cannot open input file. ({})", "Cannot open input file: not a regular file",
// "Cannot find stream information. ({})".
platform::Result<FormatPtr> open_container(const std::string& path, int (*stop)(void*) = nullptr,
                                           void* opaque = nullptr);

// The first video stream (an attached cover picture counts), single-threaded decoding; AV1
// prefers libdav1d. None when there is no video stream or no decoder opens.
std::optional<Decoder> open_video_decoder(AVFormatContext* fmt);

// The first audio stream with FFmpeg's default decoder options. None when absent or unusable.
std::optional<Decoder> open_audio_decoder(AVFormatContext* fmt);

// How far before a start the demuxer is sent: the audio decoder needs the packets before its
// first sample (a block overlaps the one before it, and a codec's priming comes first), and a
// stream with B-frames orders its key frames by decode time, which runs ahead of the pictures.
double seek_preroll_secs(const AVFormatContext* fmt);

// Positions a container opened just now for decoding from start_secs and flushes the decoder:
// a start within the preroll of the file's beginning reads from its first packet (a seek would
// skip the packets the demuxer marks as priming, and the first sound samples would come out as
// silence); a later one seeks to the key frame at or before start - preroll. What the decode
// then gives before the start is for the decode loops to drop (StartGate, audio_span).
void seek_to_start(AVFormatContext* fmt, double start_secs, AVCodecContext* dec);

// The frame's time in seconds: its pts, else its best-effort timestamp, else 0.
double frame_seconds(const AVFrame* frame, AVRational time_base);

// Picks the first picture of a clip started at start_secs from decoded pictures in
// presentation order: the picture whose display interval covers the start is the first shown,
// every earlier one is dropped. A picture at or before the start whose own duration reaches past
// it is shown at once; otherwise the gate holds the latest picture at or before the start until a
// later one shows where its interval ends. When the seek lands after the start, the first
// picture decoded is the first shown.
class StartGate {
public:
    // time_base: the stream's, for the pictures' durations.
    StartGate(double start_secs, AVRational time_base) : start_(start_secs), time_base_(time_base) {}
    // Offers a decoded picture at time t; its references move into the gate (the frame is left
    // blank). The pictures due now are then taken with take(), in order.
    void offer(AVFrame* frame, double t);
    // The next picture due (its time in t), or null.
    FramePtr take(double& t);
    // At the end of the input: the held picture when it covers the start (or its duration is
    // unknown) and nothing later came; otherwise null.
    FramePtr finish(double& t);
    // take(), and at the end of the input finish() once nothing else is due.
    FramePtr next(double& t, bool input_ended) {
        FramePtr due = take(t);
        return due || !input_ended ? std::move(due) : finish(t);
    }
    bool opened() const { return opened_; }

private:
    bool held_covers_start() const;
    double start_;
    AVRational time_base_;
    bool opened_ = false;
    FramePtr held_;
    double held_t_ = 0;
    FramePtr due_[2];
    double due_t_[2] = {0, 0};
    int due_count_ = 0;
};

// The samples of a decoded audio frame that lie inside [start_secs, end_secs): the first one to
// keep and how many. count 0 drops the whole frame; past_end is set when the frame starts at or
// after the end.
struct SampleSpan {
    int first = 0;
    int count = 0;
    bool past_end = false;
};
SampleSpan audio_span(double t, int nb_samples, int sample_rate, double start_secs, std::optional<double> end_secs);

// The output size every picture is made at: both sides even and at least 2. Empty when fine,
// else the reason, so that no decoding starts on a size the buffers can't hold.
std::string check_output_size(std::uint32_t width, std::uint32_t height);

// Resamples whatever the decoder gives to interleaved stereo float at 48 kHz. Rebuilt when the
// input's rate, format or channel layout changes.
struct AudioResampler {
    SwrPtr swr;
    int sample_rate = 0;
    int sample_format = -1;
    AVChannelLayout layout{};
    bool built = false;

    AudioResampler() = default;
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;
    ~AudioResampler() { av_channel_layout_uninit(&layout); }
};

// The layout a frame or stream really has: its own when it declares one, otherwise the default
// layout for its channel count (never "stereo" for a count that is not 2).
AVChannelLayout effective_layout(const AVChannelLayout& declared);

// A resampler from the given input to 48 kHz stereo float; none when swr refuses it.
SwrPtr make_resampler(int sample_rate, int sample_format, const AVChannelLayout& layout);

// Builds the resampler for a stream's parameters up front (the first frame rebuilds it if the
// frames say otherwise).
void prepare_resampler(AudioResampler& state, const AVCodecContext* dec);

// One decoded audio frame to a block of 48 kHz stereo float (possibly empty: the resampler may
// keep samples back). Error "SwrContext converting data failed. ({})".
platform::Result<PcmBlock> resample_frame(AudioResampler& state, const AVFrame* frame);
// The same for the samples of `span` only.
platform::Result<PcmBlock> resample_frame(AudioResampler& state, const AVFrame* frame, SampleSpan span);

// Where a picture of sw x sh lands inside the output: fitted size (even, at least 2) and even
// offsets.
struct Fit {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
Fit fit_picture(int sw, int sh, std::uint32_t width, std::uint32_t height);

// The scaler of one decoding thread, built for the frames it has seen; rebuilt when a frame's
// size or pixel format differs from the one it was built for.
struct Nv12Scaler {
    SwsPtr sws;
    Fit fit;
    int src_width = 0;
    int src_height = 0;
    int src_format = -1;
    AVPixelFormat dst_format = AV_PIX_FMT_NONE;
    std::uint32_t out_width = 0;
    std::uint32_t out_height = 0;
    FramePtr scratch;  // picture of the fitted size when the output rows can't take sws directly
};

// A decoded picture as an NV12 picture of width x height, fitted and centred on black. Errors:
// "sws_getContext failed ({}x{} -> {}x{})", "AVFrame buffer allocating with incorrect
// parameters. ({})", "SwsContext scale failed. ({})", and a refused output size. The picture's
// block comes from `pool` when one of the picture's size is given, else it is made for it.
platform::Result<Nv12Frame> convert_to_nv12(Nv12Scaler& scaler, const AVFrame* frame, std::uint32_t width,
                                  std::uint32_t height, core::FramePool* pool = nullptr);

// The bytes of an NV12 picture of width x height.
inline std::size_t nv12_bytes(std::uint32_t width, std::uint32_t height) {
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    return luma + luma / 2;
}

// The same fit as convert_to_nv12 into width x height BGRA pixels (stride width x 4) at out,
// opaque black around the picture: the NDI output's picture format. Errors as convert_to_nv12.
platform::Status convert_to_bgra(Nv12Scaler& scaler, const AVFrame* frame, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* out);

}  // namespace ruze::playback
