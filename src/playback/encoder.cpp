/*
 * Opens the video encoders the link sender uses and keeps one open between clips, since opening
 * can be slow. Settings are gathered into a request, open_link_encoder turns them into a codec
 * context with low-latency options, and LinkEncoderStore hands contexts out and takes them back.
 * The store has a single slot, a list of opens in progress and a list of waiting takers, all under
 * one mutex with one condition variable. Encoders are opened and surplus ones freed outside that
 * lock. A separate probe tries whether an encoder opens at all, with FFmpeg's own log silenced.
 */
#include "playback/encoder.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include "core/detached_threads.h"
#include "core/thread_priority.h"
#include "platform/log.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
}

namespace ruze::playback {

// Prefers NV12 because the pictures arrive in it, then YUV420P, which needs just the chroma split,
// and otherwise the encoder's first listed format. The position in the list does not matter for
// the first two: a list of YUV420P, NV12 gives NV12. A null codec or one without a list also gives
// NV12.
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

platform::Result<VaapiFrames> open_vaapi_frames(int width, int height, int pool_size) {
    VaapiFrames v;
    AVBufferRef* dev = nullptr;
    int rc = av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, "/dev/dri/renderD128", nullptr, 0);
    if (rc < 0) return platform::Error{"VAAPI device open failed: " + std::to_string(rc), {}};
    // Ownership passes to v at once, so the error returns below release the device as well.
    v.device.reset(dev);
    v.frames.reset(av_hwframe_ctx_alloc(dev));
    if (!v.frames) return platform::Error{"av_hwframe_ctx_alloc failed", {}};
    auto* fc = reinterpret_cast<AVHWFramesContext*>(v.frames->data);
    // These fields must be filled in before av_hwframe_ctx_init, which creates the pool from them.
    // Surfaces are VAAPI, and data uploaded to them is NV12.
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = width;
    fc->height = height;
    fc->initial_pool_size = pool_size;
    rc = av_hwframe_ctx_init(v.frames.get());
    if (rc < 0) return platform::Error{"av_hwframe_ctx_init failed: " + std::to_string(rc), {}};
    return v;
}

namespace {
bool ends_with(const std::string& s, std::string_view tail) {
    // The length test comes first, as the subtraction would wrap around for a string shorter than
    // the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr const char* kX265Quiet = "log-level=none";

// avcodec_open2 with these private options; x265, which writes its banner to standard error
// past FFmpeg's log level, is told to keep quiet (after any x265-params given).
int open_with(AVCodecContext* ctx, const AVCodec* codec, const std::vector<std::pair<std::string, std::string>>& opts) {
    AVDictionary* options = nullptr;
    bool x265_params = false;
    for (const auto& [k, v] : opts) {
        if (k == "x265-params") {
            // Joined into one value because a second entry under the same key would replace the
            // first. For the link this gives "bframes=0:rc-lookahead=0:open-gop=0:log-level=none".
            av_dict_set(&options, k.c_str(), (v + ":" + kX265Quiet).c_str(), 0);
            x265_params = true;
        } else {
            av_dict_set(&options, k.c_str(), v.c_str(), 0);
        }
    }
    if (std::string(codec->name) == "libx265" && !x265_params) av_dict_set(&options, "x265-params", kX265Quiet, 0);
    // Options an encoder does not have stay in the dictionary and are ignored.
    const int rc = avcodec_open2(ctx, codec, &options);
    // avcodec_open2 leaves unused options in the dictionary, so it is freed on success and failure
    // alike.
    av_dict_free(&options);
    return rc;
}
}  // namespace

int open_encoder_quietly(AVCodecContext* ctx, const AVCodec* codec) { return open_with(ctx, codec, {}); }

// Private options by encoder name, exact for x264 and x265, by suffix for the hardware families,
// so "h264_nvenc" and "hevc_nvenc" share one set. An unknown name gets an empty list and opens
// with its defaults.
std::vector<std::pair<std::string, std::string>> low_latency_options(const std::string& encoder) {
    // forced-idr: a picture marked as an intra picture (the first of a clip on a kept encoder)
    // becomes an IDR, where a receiver can start. x265's open GOPs would make every key frame
    // after the first (forced ones too) a CRA, which the link does not flag as a key frame;
    // without B-frames a closed GOP costs nothing.
    if (encoder == "libx264") return {{"preset", "veryfast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}};
    if (encoder == "libx265")
        return {{"preset", "ultrafast"},
                {"tune", "zerolatency"},
                {"forced-idr", "1"},
                {"x265-params", "bframes=0:rc-lookahead=0:open-gop=0"}};
    if (ends_with(encoder, "_nvenc"))
        return {{"preset", "p4"},       {"tune", "ull"},       {"zerolatency", "1"},
                {"delay", "0"},         {"rc-lookahead", "0"}, {"forced-idr", "1"}};
    if (ends_with(encoder, "_vaapi")) return {{"async_depth", "1"}};
    if (ends_with(encoder, "_videotoolbox")) return {{"realtime", "1"}};
    return {};
}

// Returns an opened context or an error text; a context that fails to open is freed on the way
// out.
platform::Result<CodecPtr> open_link_encoder(const AVCodec* codec, const LinkEncoderSettings& s) {
    CodecPtr enc(avcodec_alloc_context3(codec));
    if (!enc) return platform::Error{"Failed to open codec. (" + std::to_string(AVERROR(ENOMEM)) + ")", {}};
    enc->width = s.width;
    enc->height = s.height;
    enc->pix_fmt = s.pix_fmt;
    // Widened before multiplying: 5000000 kbps is 5000000000 bits a second, more than 32 bits
    // hold.
    enc->bit_rate = static_cast<std::int64_t>(s.bitrate_kbps) * 1000;
    enc->gop_size = static_cast<int>(s.gop_size);
    // One tick is one picture, so callers can use a running picture number as pts: at 30000/1001
    // the tick is 1001/30000 s and pts 30 lies at 1.001 s.
    enc->time_base = AVRational{s.frame_rate.den, s.frame_rate.num};
    enc->framerate = s.frame_rate;
    enc->max_b_frames = 0;
    if (s.hw_frames) {
        // The context gets a reference of its own; the caller keeps and releases the one it passed
        // in.
        enc->hw_frames_ctx = av_buffer_ref(s.hw_frames);
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    const auto opts = low_latency_options(codec->name);
    std::string listed;
    for (const auto& [k, v] : opts) listed += (listed.empty() ? "" : " ") + k + "=" + v;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = open_with(enc.get(), codec, opts);
    if (rc < 0) return platform::Error{"Failed to open codec. (" + std::to_string(rc) + ")", {}};
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    platform::log::info(std::string("[av] encoder context opened: ") + codec->name + " (avcodec_open took " +
              fixed_decimals(ms, 1) + " ms)" + (listed.empty() ? "" : "; low latency: " + listed));
    return enc;
}

LinkEncoderRequest link_encoder_request(const std::string& encoder, int width, int height, AVRational frame_rate,
                                        std::uint32_t bitrate_kbps, std::uint32_t gop_size) {
    LinkEncoderRequest r;
    // An unknown name leaves the codec null and is not reported here: open_ahead ignores such a
    // request, and take answers it with an error.
    r.codec = encoder.find('\0') == std::string::npos ? avcodec_find_encoder_by_name(encoder.c_str()) : nullptr;
    r.settings.width = width;
    r.settings.height = height;
    r.settings.frame_rate = frame_rate;
    r.settings.bitrate_kbps = bitrate_kbps;
    r.settings.gop_size = gop_size;
    r.settings.pix_fmt = choose_encoder_input_format(r.codec);
    return r;
}

namespace {
// The open of an encoder for the store, timed.
platform::Result<LinkEncoder> open_for_store(const LinkEncoderRequest& r, LinkEncoder::From from) {
    const auto t0 = std::chrono::steady_clock::now();
    auto opened = open_link_encoder(r.codec, r.settings);
    if (!opened) return opened.error();
    LinkEncoder e;
    e.ctx = std::move(opened.value());
    e.from = from;
    // Kept with the encoder because the line that reports it is logged later, by whoever takes it.
    e.open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return e;
}
}  // namespace

std::string encoder_ready_line(const std::string& name, const LinkEncoder& e) {
    const std::string took = "avcodec_open took " + fixed_decimals(e.open_ms, 1) + " ms";
    switch (e.from) {
        // The opening time is left out here, as it was spent for an earlier clip.
        case LinkEncoder::From::Kept: return "[av] encoder context ready: " + name + " (kept open from an earlier clip)";
        case LinkEncoder::From::OpenedAhead: return "[av] encoder context ready: " + name + " (opened ahead, " + took + ")";
        case LinkEncoder::From::OpenedHere: break;
    }
    return "[av] encoder context ready: " + name + " (" + took + ")";
}

// Decides whether an encoder opened for one request can serve the other. Frame rates compare by
// value, so 30/1 matches 60/2. A request with hardware frames matches nothing, not even itself.
bool LinkEncoderStore::same(const LinkEncoderRequest& a, const LinkEncoderRequest& b) {
    const LinkEncoderSettings &x = a.settings, &y = b.settings;
    return a.codec == b.codec && x.width == y.width && x.height == y.height && av_cmp_q(x.frame_rate, y.frame_rate) == 0 &&
           x.bitrate_kbps == y.bitrate_kbps && x.gop_size == y.gop_size && x.pix_fmt == y.pix_fmt && !x.hw_frames &&
           !y.hw_frames;
}

// The caller must hold mu_.
bool LinkEncoderStore::kept_for(const LinkEncoderRequest& r) const { return kept_ && same(kept_->request, r); }

// Puts an encoder into the single slot and returns the one left over, if there is one. The caller
// must hold mu_, and should let the returned encoder go only after unlocking, so that closing it
// does not hold up other threads.
std::optional<LinkEncoderStore::Kept> LinkEncoderStore::place(Kept fresh) {
    // A taker may have been woken for the kept encoder without having the lock yet; replacing it
    // now would take it from under that taker, so the new one is turned away.
    const bool wanted = kept_ && std::any_of(waiting_.begin(), waiting_.end(),
                                             [&](const LinkEncoderRequest& w) { return same(w, kept_->request); });
    if (wanted || kept_for(fresh.request)) return fresh;
    std::optional<Kept> old = std::move(kept_);
    kept_ = std::move(fresh);
    changed_.notify_all();
    return old;
}

// Starts an open in the background and returns at once. It does nothing if a matching encoder is
// already kept or being opened, so repeated calls do not pile up threads.
void LinkEncoderStore::open_ahead(const LinkEncoderRequest& r) {
    if (!r.codec || r.settings.hw_frames) return;
    {
        std::lock_guard lock(mu_);
        if (kept_for(r) || std::any_of(opening_.begin(), opening_.end(), [&](const auto& o) { return same(o, r); }))
            return;
        // Entered before the thread starts, so that a take coming right after this call finds the
        // open in progress and waits for it.
        opening_.push_back(r);
        ++opened_;
    }
    // The detached thread may outlast the other owners, so it holds the store alive itself. The
    // store must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    const auto run = [self, r] {
        // The encoder's own threads start here and keep this thread's nice value.
        core::raise_thread_priority("[QZM] encoder open", false);
        auto opened = open_for_store(r, LinkEncoder::From::OpenedAhead);
        // Declared outside the locked block so that its destructor runs after the unlock.
        std::optional<Kept> spare;
        {
            std::lock_guard lock(self->mu_);
            auto it = std::find_if(self->opening_.begin(), self->opening_.end(), [&](const auto& o) { return same(o, r); });
            // Taken off the list under the same lock that stores the result, so a taker cannot see
            // the open as ended without also finding its encoder or its failure.
            if (it != self->opening_.end()) self->opening_.erase(it);
            if (opened) {
                // A success makes an earlier failure with these settings out of date; left in
                // place, it would be given to a later taker.
                if (self->failed_ && same(self->failed_->first, r)) self->failed_.reset();
                spare = self->place(Kept{r, std::move(opened.value())});
            } else {
                self->failed_.emplace(r, opened.error());
            }
            // Needed after a failure too, when place() was not called: takers also wait for the
            // open to end.
            self->changed_.notify_all();
        }
        // What was left over is freed here, off the lock.
    };
    try {
        core::start_detached("link encoder open", run);
    } catch (const std::system_error&) {
        std::lock_guard lock(mu_);  // no thread: the taker opens it itself
        auto it = std::find_if(opening_.begin(), opening_.end(), [&](const auto& o) { return same(o, r); });
        if (it != opening_.end()) opening_.erase(it);
        --opened_;
        // A taker may have begun waiting since the entry was added; it now finds no open in
        // progress and goes on.
        changed_.notify_all();
    }
}

// Hands over an encoder that the caller then owns: the kept one, one being opened ahead, or a new
// one opened on this thread. Blocks only while a matching open is in progress.
platform::Result<LinkEncoder> LinkEncoderStore::take(const LinkEncoderRequest& r) {
    if (!r.codec)
        return platform::Error{"Failed to open codec. (" + std::to_string(AVERROR_ENCODER_NOT_FOUND) + ")", {}};
    {
        std::unique_lock lock(mu_);
        const auto in_flight = [&] {
            return std::any_of(opening_.begin(), opening_.end(), [&](const auto& o) { return same(o, r); });
        };
        // Being on this list keeps place() from replacing a matching encoder before this thread
        // gets to it.
        waiting_.push_back(r);
        changed_.wait(lock, [&] { return kept_for(r) || !in_flight(); });
        // Removes one equal entry, perhaps another taker's; equal requests are interchangeable, so
        // the number left is right either way.
        waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return same(w, r); }));
        if (kept_for(r)) {
            // Emptying the slot means a second taker with the same settings does not get this
            // encoder; it opens one for itself.
            LinkEncoder e = std::move(kept_->encoder);
            kept_.reset();
            return e;
        }
        // The open ahead of these settings failed, whether this waited for it or it had already
        // ended: the same settings would fail here too. Its failure answers this one taker, so that
        // the next take tries again.
        if (failed_ && same(failed_->first, r)) {
            platform::Error error = std::move(failed_->second);
            failed_.reset();
            return error;
        }
        // Counted under the lock, while the slow open itself comes after it, so other clips can
        // use the store meanwhile.
        ++opened_;
    }
    return open_for_store(r, LinkEncoder::From::OpenedHere);
}

// Takes back an encoder for a later clip. It must still accept pictures, so one that has been
// drained does not belong here. An encoder that is refused, or replaced in the slot, is closed.
void LinkEncoderStore::keep(const LinkEncoderRequest& r, LinkEncoder encoder) {
    if (!encoder.ctx || !r.codec || r.settings.hw_frames) return;
    encoder.from = LinkEncoder::From::Kept;
    std::optional<Kept> spare;
    {
        std::lock_guard lock(mu_);
        spare = place(Kept{r, std::move(encoder)});
    }
}

// Counts opens begun, ahead or by a taker, including those that failed; reusing a kept encoder
// does not add to it.
int LinkEncoderStore::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

namespace {
std::mutex quiet_mu;
// FFmpeg's log level is global to the process, so overlapping holders share one saved level. If A
// and B overlap and A ends first, the log stays quiet until B ends too.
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

// Answers whether the encoder can really be opened on this machine, not merely whether FFmpeg
// lists it. Nothing is encoded, and the context is freed on return.
bool probe_encoder(const std::string& name, bool vaapi) {
    if (name.find('\0') != std::string::npos) return false;
    QuietLibraryLog quiet;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) {
        platform::log::warn("[av] probe_encoder: '" + name + "' not found in FFmpeg build");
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
        // The same choice the link makes, so the probe does not fail over a pixel format the real
        // encoder would not be given.
        ctx->pix_fmt = choose_encoder_input_format(codec);
        if (open_encoder_quietly(ctx.get(), codec) < 0) {
            platform::log::warn("[av] probe_encoder: '" + name + "' open failed (NVENC runtime/driver unavailable?)");
            return false;
        }
        return true;
    }
    ctx->pix_fmt = AV_PIX_FMT_VAAPI;
    auto hw = open_vaapi_frames(256, 256, 4);
    if (!hw) return false;
    ctx->hw_frames_ctx = av_buffer_ref(hw.value().frames.get());
    // av_buffer_ref can return null when out of memory, so the reference is tested before the open
    // uses it.
    if (!ctx->hw_frames_ctx || open_encoder_quietly(ctx.get(), codec) < 0) {
        platform::log::warn("[av] probe_encoder: '" + name + "' VAAPI open failed");
        return false;
    }
    return true;
}

}  // namespace ruze::playback
