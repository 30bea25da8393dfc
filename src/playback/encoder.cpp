#include "playback/encoder.h"

#include <mutex>

#include "platform/log.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
}

namespace ruze::playback {

AVPixelFormat choose_encoder_input_format(const AVCodec* codec) {
    if (!codec || !codec->pix_fmts) return AV_PIX_FMT_NV12;
    bool has_yuv420p = false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_NV12) return AV_PIX_FMT_NV12;
        if (*f == AV_PIX_FMT_YUV420P) has_yuv420p = true;
    }
    if (has_yuv420p) return AV_PIX_FMT_YUV420P;
    return codec->pix_fmts[0];
}

Result<VaapiFrames> open_vaapi_frames(int width, int height, int pool_size) {
    VaapiFrames v;
    AVBufferRef* dev = nullptr;
    int rc = av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, "/dev/dri/renderD128", nullptr, 0);
    if (rc < 0) return Error{"VAAPI device open failed: " + std::to_string(rc), {}};
    v.device.reset(dev);
    v.frames.reset(av_hwframe_ctx_alloc(dev));
    if (!v.frames) return Error{"av_hwframe_ctx_alloc failed", {}};
    auto* fc = reinterpret_cast<AVHWFramesContext*>(v.frames->data);
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = width;
    fc->height = height;
    fc->initial_pool_size = pool_size;
    rc = av_hwframe_ctx_init(v.frames.get());
    if (rc < 0) return Error{"av_hwframe_ctx_init failed: " + std::to_string(rc), {}};
    return v;
}

int open_encoder_quietly(AVCodecContext* ctx, const AVCodec* codec) {
    AVDictionary* options = nullptr;
    if (std::string(codec->name) == "libx265") av_dict_set(&options, "x265-params", "log-level=none", 0);
    const int rc = avcodec_open2(ctx, codec, &options);
    av_dict_free(&options);
    return rc;
}

namespace {
std::mutex quiet_mu;
int quiet_holders = 0;
int quiet_saved = 0;
}  // namespace

QuietLibraryLog::QuietLibraryLog() {
    std::lock_guard lock(quiet_mu);
    if (quiet_holders++ == 0) {
        quiet_saved = av_log_get_level();
        av_log_set_level(AV_LOG_QUIET);
    }
}

QuietLibraryLog::~QuietLibraryLog() {
    std::lock_guard lock(quiet_mu);
    if (--quiet_holders == 0) av_log_set_level(quiet_saved);
}

bool probe_encoder(const std::string& name, bool vaapi) {
    if (name.find('\0') != std::string::npos) return false;
    QuietLibraryLog quiet;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) {
        log::warn("[av] probe_encoder: '" + name + "' not found in FFmpeg build");
        return false;
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return false;
    ctx->width = 256;
    ctx->height = 256;
    ctx->bit_rate = 1000000;
    ctx->time_base = AVRational{1, 30};
    ctx->max_b_frames = 0;
    if (!vaapi) {
        ctx->pix_fmt = choose_encoder_input_format(codec);
        if (open_encoder_quietly(ctx.get(), codec) < 0) {
            log::warn("[av] probe_encoder: '" + name + "' open failed (NVENC runtime/driver unavailable?)");
            return false;
        }
        return true;
    }
    ctx->pix_fmt = AV_PIX_FMT_VAAPI;
    auto hw = open_vaapi_frames(256, 256, 4);
    if (!hw) return false;
    ctx->hw_frames_ctx = av_buffer_ref(hw.value().frames.get());
    if (!ctx->hw_frames_ctx || open_encoder_quietly(ctx.get(), codec) < 0) {
        log::warn("[av] probe_encoder: '" + name + "' VAAPI open failed");
        return false;
    }
    return true;
}

}  // namespace ruze::playback
