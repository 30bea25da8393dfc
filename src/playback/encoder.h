// Encoding in process: whether an encoder works here, and the pieces the encoded decode thread
// and the probe share to open one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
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
platform::Result<CodecPtr> open_link_encoder(const AVCodec* codec, const LinkEncoderSettings& settings);

// The settings of a software encoder of the link, by encoder name: its input format is
// choose_encoder_input_format's. Null codec when FFmpeg has no encoder of that name.
struct LinkEncoderRequest {
    const AVCodec* codec = nullptr;
    LinkEncoderSettings settings;
};
LinkEncoderRequest link_encoder_request(const std::string& encoder, int width, int height, AVRational frame_rate,
                                        std::uint32_t bitrate_kbps, std::uint32_t gop_size);

struct BufferPoolFreer {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
// Freed once its last buffer is back.
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolFreer>;

// An opened encoder of the link and the pictures it has taken so far.
struct LinkEncoder {
    CodecPtr ctx;
    // The blocks its input pictures are written into, reused from clip to clip with the encoder
    // (none until its first clip makes it).
    BufferPoolPtr input_pool;
    // The next picture's pts: a kept encoder's pictures carry on its count, so that its time
    // stamps only ever rise.
    std::int64_t next_pts = 0;
    enum class From { OpenedHere, OpenedAhead, Kept } from = From::OpenedHere;
    double open_ms = 0;  // how long avcodec_open2 took, when it was opened for this clip
};

// "[av] encoder context ready: {name} ({where it came from})", the line a clip's encode logs when
// it has its encoder from the store.
std::string encoder_ready_line(const std::string& name, const LinkEncoder& encoder);

// Keeps the link's software encoder open between clips, so that a fire does not wait for the
// encoder's set-up (thread pool, picture buffers) and its first picture's warm-up: x264 at 1080p
// takes 5 to 100 ms to open on a busy machine. One encoder is kept at a time; one that holds no
// picture is handed back at a clip's end, and the next clip with the same settings takes it and
// starts with a forced key frame (an IDR with its parameter sets in front). Encoders are freed on
// the threads that hand them back or open them, never on the caller of take. Made with
// std::make_shared: a thread that opens ahead holds the store until it is done.
class LinkEncoderStore : public std::enable_shared_from_this<LinkEncoderStore> {
public:
    LinkEncoderStore() = default;
    LinkEncoderStore(const LinkEncoderStore&) = delete;
    LinkEncoderStore& operator=(const LinkEncoderStore&) = delete;

    // Starts opening an encoder for these settings on a thread of its own (at the clip
    // decoders' raised nice value, which the encoder's own threads inherit), unless one that
    // matches is kept or already being opened. Its result is kept. Ignores a null codec.
    void open_ahead(const LinkEncoderRequest& request);

    // The kept encoder with these settings, else the one being opened ahead for them (waiting
    // for it, or for a matching one handed back meanwhile), else one opened here. The open's
    // error when it fails.
    platform::Result<LinkEncoder> take(const LinkEncoderRequest& request);

    // Keeps an encoder that holds no picture for the next clip; the one kept before is freed.
    void keep(const LinkEncoderRequest& request, LinkEncoder encoder);

    // How many encoders this store has opened or is opening, for tests.
    int opened() const;

private:
    struct Kept {
        LinkEncoderRequest request;
        LinkEncoder encoder;
    };
    static bool same(const LinkEncoderRequest& a, const LinkEncoderRequest& b);
    bool kept_for(const LinkEncoderRequest& request) const;  // with the lock held
    // Puts `fresh` in the keeping place unless a taker waits for the one there; what is left
    // over, to be freed without the lock.
    std::optional<Kept> place(Kept fresh);

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::optional<Kept> kept_;
    std::vector<LinkEncoderRequest> opening_;  // opens under way
    std::vector<LinkEncoderRequest> waiting_;  // takers waiting on one of them
    // The last open ahead that failed, until a take of its settings answers with it.
    std::optional<std::pair<LinkEncoderRequest, platform::Error>> failed_;
    int opened_ = 0;
};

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
platform::Result<VaapiFrames> open_vaapi_frames(int width, int height, int pool_size);

}  // namespace ruze::playback
