// Encoding in process: whether an encoder works here, and the pieces the encoded decode thread
// and the probe share to open one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/result.h"
#include "playback/av_decode.h"

namespace ruze::playback {

// Keeps FFmpeg's log quiet while at least one guard lives, on any thread: the libraries' banners
// and open failures would mix into a tool's event lines and the operator's terminal on standard
// error; the probes' verdicts are logged by us.
class QuietLibraryLog {
public:
    QuietLibraryLog();
    ~QuietLibraryLog();
    QuietLibraryLog(const QuietLibraryLog&) = delete;
    QuietLibraryLog& operator=(const QuietLibraryLog&) = delete;
};

// Whether FFmpeg can encode in process with the named encoder. Every encoder is test-opened
// (256x256, 1 Mbit/s, 1/30, no B-frames, in the input format the encoded thread would give it;
// through /dev/dri/renderD128 surfaces with vaapi), so a listed encoder whose hardware or driver
// is missing answers false. Frees all it makes; never throws.
bool probe_encoder(const std::string& name, bool vaapi);

// The picture format to hand the encoder: NV12 when it takes it (or lists nothing), else
// yuv420p when listed, else the first format it lists. (libx265 takes no NV12.)
AVPixelFormat choose_encoder_input_format(const AVCodec* codec);

// avcodec_open2 with no encoding options; x265, which writes its banner to standard error past
// FFmpeg's log level, is told to keep quiet.
int open_encoder_quietly(AVCodecContext* ctx, const AVCodec* codec);

// The private options that keep an encoder of the link from holding pictures back, by encoder
// name: no look-ahead, no B-frames, zero-latency tuning (libx264, libx265 also through
// x265-params), NVENC's low-latency preset and tune, one surface in flight for VAAPI, real-time
// for VideoToolbox; a fast preset for the software encoders, so that a 1080p picture encodes
// inside its frame period. Bit rate and group of pictures stay the settings'. Empty for others.
std::vector<std::pair<std::string, std::string>> low_latency_options(const std::string& encoder);

// What the link's encoder is opened with.
struct LinkEncoderSettings {
    int width = 0, height = 0;
    AVRational frame_rate{30, 1};
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t gop_size = 0;
    AVPixelFormat pix_fmt = AV_PIX_FMT_NV12;  // AV_PIX_FMT_VAAPI with hw_frames
    AVBufferRef* hw_frames = nullptr;          // a new reference is taken
};

// Allocates and opens the link's encoder with its settings and low_latency_options; logs the
// options it set and how long the open took. Error "Failed to open codec. ({})".
Result<CodecPtr> open_link_encoder(const AVCodec* codec, const LinkEncoderSettings& settings);

struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

// A VAAPI device on the render node and an NV12-backed frames pool of the given size. Errors:
// "VAAPI device open failed: {}", "av_hwframe_ctx_alloc failed", "av_hwframe_ctx_init failed: {}".
struct VaapiFrames {
    BufferPtr device;
    BufferPtr frames;
};
Result<VaapiFrames> open_vaapi_frames(int width, int height, int pool_size);

}  // namespace ruze::playback
