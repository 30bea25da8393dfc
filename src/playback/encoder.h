// Encoding in process: whether an encoder works here, and the pieces the encoded decode thread
// and the probe share to open one.
#pragma once

#include <string>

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
