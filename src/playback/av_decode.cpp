/*
 * Takes a media file from its path to stereo sound and fitted pictures through FFmpeg. An input
 * opens under an interrupt callback that gives up on stalled reads, a decoder opens for its first
 * video or audio stream, and a seek aims ahead of the wanted start. StartGate and audio_span then
 * trim what was decoded to that start. The resampler and the scaler remember the input format they
 * were built for and are rebuilt when a frame differs, so their state objects should be kept from
 * frame to frame.
 */
#include "playback/av_decode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/log.h"
#include "playback/decode_error.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace ruze::playback {
namespace {

// Tries just the first stream of the wanted type: when its decoder is missing or does not open,
// the result is empty and later streams are not tried. The stream's index goes along with the
// decoder, so that packets can be matched to it.
std::optional<Decoder> open_decoder(AVFormatContext* fmt, AVMediaType type) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        if (st->codecpar->codec_type != type) continue;
        const AVCodec* codec = nullptr;
        if (type == AVMEDIA_TYPE_VIDEO && st->codecpar->codec_id == AV_CODEC_ID_AV1) {
            codec = avcodec_find_decoder_by_name("libdav1d");
            if (codec)
                platform::log::info("[av] video codec_id " + std::to_string(static_cast<int>(st->codecpar->codec_id)) +
                          ": using preferred decoder (libdav1d for AV1)");
        }
        // Also the way for AV1 when FFmpeg was built without libdav1d.
        if (!codec) codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) return std::nullopt;
        CodecPtr ctx(avcodec_alloc_context3(codec));
        if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return std::nullopt;
        // One core per decoding thread, so several clips and probes can run side by side.
        if (type == AVMEDIA_TYPE_VIDEO) ctx->thread_count = 1;
        ctx->pkt_timebase = st->time_base;
        if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;
        return Decoder{std::move(ctx), i, st->time_base};
    }
    return std::nullopt;
}

// roundf, then to an unsigned 32-bit count: too large saturates, NaN is 0.
std::uint32_t round_to_u32(float v) {
    if (std::isnan(v)) return 0;
    float r = std::round(v);
    if (r <= 0.0f) return 0;
    // As a float this limit is 4294967296, so whatever passes is at most 4294967040, the next
    // float down, and fits the cast.
    if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// Clears the lowest bit, so 7 becomes 6; 0 and 1 become 2. NV12 halves both sides for its chroma,
// which needs even sizes.
std::uint32_t even_at_least_2(std::uint32_t v) {
    v &= ~1u;
    return v < 2 ? 2 : v;
}

// Copies just `bytes` of each row, so the rest of a wider destination row keeps its content. The
// row number is made signed before it is multiplied, because FFmpeg allows negative strides for
// pictures stored bottom up.
void copy_rows(std::uint8_t* dst, std::size_t dst_stride, const std::uint8_t* src, int src_stride,
               std::size_t bytes, std::uint32_t rows) {
    for (std::uint32_t r = 0; r < rows; ++r)
        std::memcpy(dst + r * dst_stride, src + static_cast<std::ptrdiff_t>(r) * src_stride, bytes);
}

bool aligned16(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0; }

}  // namespace

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// 1.5 with 3 decimals gives "1.500". Text longer than 63 characters is cut.
std::string fixed_decimals(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

namespace {
// The interrupt callback's state: owned by the context, freed by FormatCloser.
struct InputWatch {
    IoWatch watch;
    // Not owned: the context owns this watch, and the pointer serves to read the I/O position.
    AVFormatContext* fmt = nullptr;
    // The caller's own stop test, nonzero to stop; null when there is none.
    int (*also)(void*) = nullptr;
    void* also_opaque = nullptr;
};

// FFmpeg calls this while it waits on input, and a nonzero answer aborts the operation. The
// caller's stop test comes first, so a stop does not have to wait for the stall limit.
int interrupt_when_stalled(void* opaque) {
    auto* w = static_cast<InputWatch*>(opaque);
    if (w->also && w->also(w->also_opaque)) return 1;
    // There is no pb until the I/O layer is open. Position 0 stands in until then, so a slow open
    // counts as lack of progress too.
    const std::int64_t pos = w->fmt && w->fmt->pb ? w->fmt->pb->pos : 0;
    return io_stalled(w->watch, pos, std::chrono::steady_clock::now()) ? 1 : 0;
}
}  // namespace

void av::FormatCloser::operator()(AVFormatContext* f) const {
    // The watch is fetched before the close, which frees the context and sets f to null, and
    // deleted after it, since the callback may still run while closing. Comparing the callback's
    // address keeps a context with some other callback from having its opaque pointer deleted as a
    // watch.
    InputWatch* w = f && f->interrupt_callback.callback == &interrupt_when_stalled
                        ? static_cast<InputWatch*>(f->interrupt_callback.opaque)
                        : nullptr;
    avformat_close_input(&f);
    delete w;
}

bool io_stalled(IoWatch& watch, std::int64_t pos, std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::duration limit) {
    // The deadline starts anew on the first call, when the position moved, or after a gap between
    // calls longer than kIoQuietGap, when nobody was waiting on a read. With a limit of 10 s and
    // steady calls at an unchanged position from second 2 on, the answer is false until second 12
    // and true from there.
    const bool fresh = !watch.called || now - watch.last_call > kIoQuietGap || pos != watch.last_pos;
    watch.called = true;
    watch.last_call = now;
    watch.last_pos = pos;
    if (fresh) {
        watch.deadline = now + limit;
        return false;
    }
    return now >= watch.deadline;
}

// On failure fmt stays empty while code and error say why; not_regular lets callers word that case
// differently. The stop test and its opaque pointer are kept for the input's whole life, so what
// they refer to must last as long, unless also_interrupt_when replaces them.
OpenedInput open_input(const std::string& path, int (*stop)(void*), void* opaque) {
    OpenedInput out;
    // stat does not open: it cannot wait on a FIFO's writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // errno is read at once, before another call can change it.
        out.code = AVERROR(errno);
        out.error = av_error_text(out.code);
        return out;
    }
    // Turns away directories, FIFOs and devices. stat follows symbolic links, so a link to a
    // regular file passes.
    if (!S_ISREG(st.st_mode)) {
        out.code = AVERROR(EINVAL);
        out.error = "not a regular file";
        out.not_regular = true;
        return out;
    }
    // Allocated here rather than by avformat_open_input, so that the callback is in place before
    // the first read.
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        out.code = AVERROR(ENOMEM);
        out.error = av_error_text(out.code);
        return out;
    }
    auto* w = new InputWatch;
    w->fmt = raw;
    w->also = stop;
    w->also_opaque = opaque;
    raw->interrupt_callback.callback = &interrupt_when_stalled;
    raw->interrupt_callback.opaque = w;
    const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);  // frees raw on failure
    if (rc < 0) {
        // The failed open freed the context but knows nothing of the watch behind its opaque
        // pointer.
        delete w;
        out.code = rc;
        out.error = av_error_text(rc);
        return out;
    }
    // From here FormatCloser frees the context and the watch together.
    out.fmt.reset(raw);
    return out;
}

// On a context from open_input this replaces the caller's stop test and keeps the stall watch. On
// another context it replaces the whole callback, so there is no stall limit there. The opaque
// pointer must outlive the reading.
void also_interrupt_when(AVFormatContext* fmt, int (*stop)(void*), void* opaque) {
    if (fmt->interrupt_callback.callback == &interrupt_when_stalled) {
        auto* w = static_cast<InputWatch*>(fmt->interrupt_callback.opaque);
        w->also = stop;
        w->also_opaque = opaque;
    } else {
        fmt->interrupt_callback = {stop, opaque};
    }
}

platform::Result<FormatPtr> open_container(const std::string& path, int (*stop)(void*), void* opaque) {
    // c_str() would cut the path at the NUL. The position in the message counts from 0.
    auto nul = path.find('\0');
    if (nul != std::string::npos) return err("nul byte found in provided data at position: " + std::to_string(nul));
    OpenedInput in = open_input(path, stop, opaque);
    if (in.not_regular) return err("Cannot open input file: not a regular file");
    if (!in.fmt) return err("Cannot open input file. (" + std::to_string(in.code) + ")");
    FormatPtr fmt = std::move(in.fmt);
    // Reads packets to fill in missing parameters, still under the stall watch and the caller's
    // stop test.
    int rc = avformat_find_stream_info(fmt.get(), nullptr);
    if (rc < 0) return err("Cannot find stream information. (" + std::to_string(rc) + ")");
    return fmt;
}

std::optional<Decoder> open_video_decoder(AVFormatContext* fmt) { return open_decoder(fmt, AVMEDIA_TYPE_VIDEO); }

std::optional<Decoder> open_audio_decoder(AVFormatContext* fmt) { return open_decoder(fmt, AVMEDIA_TYPE_AUDIO); }

// How far before a start decoding must begin for the output at the start to be right: the larger
// need of the first audio and the first video stream. Audio with 1,024-sample frames at 44,100 Hz
// and no declared preroll needs 2048 / 44100, about 0.046 s; reordered video raises that to 3 /
// 23, about 0.130 s.
double seek_preroll_secs(const AVFormatContext* fmt) {
    double preroll = 0;
    bool audio_seen = false, video_seen = false;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && !audio_seen) {
            audio_seen = true;
            // Without a rate the samples can't be turned into seconds. The stream still counts as
            // seen, so a second audio stream does not take its place.
            if (par->sample_rate <= 0) continue;
            // Two blocks reach back past the overlap and an MP3 frame's bit reservoir.
            const int block = par->frame_size > 0 ? par->frame_size : 1152;
            // The codec's declared preroll wins when it is longer: 3,840 samples against two
            // blocks of 960 give 0.08 s at 48,000 Hz.
            const int samples = std::max(par->seek_preroll, 2 * block);
            preroll = std::max(preroll, static_cast<double>(samples) / par->sample_rate);
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !video_seen) {
            video_seen = true;
            // A delay above 0 means that pictures are stored in another order than they are shown.
            if (par->video_delay > 0) preroll = std::max(preroll, 3.0 / 23.0);
        }
    }
    return preroll;
}

void seek_to_start(AVFormatContext* fmt, double start_secs, AVCodecContext* dec) {
    // Drops pictures or sound buffered from the old position, also when no seek follows.
    if (dec) avcodec_flush_buffers(dec);
    const double preroll = seek_preroll_secs(fmt);
    if (!(start_secs > preroll)) return;  // NaN too: from the first packet
    // Microseconds, the unit for a seek that names no stream. A start of 10 s with a preroll of 3
    // / 23 s seeks to 9,869,565.
    double us = (start_secs - preroll) * 1e6;
    std::int64_t ts = 0;
    // Converting a double outside the range of int64 is undefined, so NaN and both ends are
    // settled before the cast.
    if (std::isnan(us)) ts = 0;
    else if (us >= 9.2233720368547758e18) ts = std::numeric_limits<std::int64_t>::max();
    else if (us <= -9.2233720368547758e18) ts = std::numeric_limits<std::int64_t>::min();
    else ts = static_cast<std::int64_t>(us);
    (void)avformat_seek_file(fmt, -1, std::numeric_limits<std::int64_t>::min(), ts,
                             std::numeric_limits<std::int64_t>::max(), 0);
}

namespace {
// Times within this of the start count as at the start (the two are computed differently).
constexpr double kStartSlack = 1e-6;

// Hands over the picture's buffers without copying pixels and leaves `frame` blank for the next
// decode. A slot that was moved out of is null and gets a new frame. If that allocation fails, the
// slot stays null and `frame` keeps its picture.
void move_into(FramePtr& slot, AVFrame* frame) {
    if (!slot) slot = make_frame();
    if (!slot) return;
    av_frame_unref(slot.get());
    av_frame_move_ref(slot.get(), frame);
}
}  // namespace

// True when the held picture is still showing after the start. At 0.96 s with a duration of 0.04 s
// it covers a start of 0.98 s, but not one of 1.0 s, where it just ends. An unknown duration gives
// false.
bool StartGate::held_covers_start() const {
    const std::int64_t dur = held_->pkt_duration;
    const AVRational tb = time_base_;
    return dur > 0 && tb.num > 0 && tb.den > 0 &&
           held_t_ + static_cast<double>(dur) * tb.num / tb.den > start_ + kStartSlack;
}

// Until the gate opens, the newest picture at or before the start replaces the one held. The first
// later picture opens the gate and goes out behind the held one, which is why two can be due. With
// start 1.0 and unknown durations, pictures at 0.96, 0.99 and 1.03 leave 0.99 and 1.03 due.
void StartGate::offer(AVFrame* frame, double t) {
    if (due_count_ >= 2) return;  // the caller takes what is due first
    if (!opened_ && t <= start_ + kStartSlack) {
        move_into(held_, frame);
        held_t_ = t;
        // A picture whose duration reaches past the start is the first one shown: it goes at
        // once, without waiting for the next picture to be decoded.
        if (held_ && held_->buf[0] && held_covers_start()) {
            opened_ = true;
            due_[due_count_] = std::move(held_);
            due_t_[due_count_++] = held_t_;
        }
        return;
    }
    if (!opened_) {
        opened_ = true;
        // Nothing is held when the first picture already lies after the start. A blank frame is
        // told by its missing buffer.
        if (held_ && held_->buf[0]) {
            due_[due_count_] = std::move(held_);
            due_t_[due_count_++] = held_t_;
        }
    }
    // Slot 0, or slot 1 behind a held picture. Once the gate is open, pictures come straight here.
    move_into(due_[due_count_], frame);
    due_t_[due_count_++] = t;
}

// Gives out the oldest due picture and moves the second one up, so order is kept. With nothing
// due, t is left unchanged.
FramePtr StartGate::take(double& t) {
    if (due_count_ == 0) return nullptr;
    FramePtr out = std::move(due_[0]);
    t = due_t_[0];
    due_[0] = std::move(due_[1]);
    due_t_[0] = due_t_[1];
    --due_count_;
    return out;
}

// For the end of the stream, when no picture after the start came to open the gate. A held picture
// of unknown duration is then taken to last until the start and given out. A second call returns
// null, since the gate is open by then.
FramePtr StartGate::finish(double& t) {
    if (opened_ || !held_ || !held_->buf[0]) return nullptr;
    opened_ = true;
    // A held picture of known duration that covered the start went out when offered.
    if (held_->pkt_duration > 0 && time_base_.num > 0 && time_base_.den > 0)
        return nullptr;  // the start lies past the last picture
    t = held_t_;
    return std::move(held_);
}

// Picks the part of a decoded block that lies between start and end. For 1,024 samples at 48,000
// Hz from t = 1.0, a start of 1.01 gives first = 480 and count = 544; an end of 1.015 cuts the
// count to 240.
SampleSpan audio_span(double t, int nb_samples, int sample_rate, double start_secs, std::optional<double> end_secs) {
    SampleSpan span;
    if (nb_samples <= 0 || sample_rate <= 0) return span;
    // Tells a block beyond the end, after which reading can stop, from one that is merely empty
    // because it lies before the start.
    if (end_secs && t >= *end_secs) {
        span.past_end = true;
        return span;
    }
    const auto samples_from_t = [&](double at) {
        // Rounds to the nearest sample and limits the result to the block while it is still a
        // double, so far-off times can't overflow the int.
        const double n = std::round((at - t) * sample_rate);
        return n <= 0 ? 0 : n >= nb_samples ? nb_samples : static_cast<int>(n);
    };
    span.first = samples_from_t(start_secs);
    const int last = end_secs ? samples_from_t(*end_secs) : nb_samples;
    // An end before the start would make the difference negative.
    span.count = std::max(0, last - span.first);
    return span;
}

// Prefers the frame's own timestamp over FFmpeg's estimate: 90,000 in a time base of 1/90,000 is
// 1.0 s. A frame without either gives 0.0, which callers can't tell from a real time of zero.
double frame_seconds(const AVFrame* frame, AVRational time_base) {
    std::int64_t v = frame->pts;
    if (v == AV_NOPTS_VALUE) v = frame->best_effort_timestamp;
    if (v == AV_NOPTS_VALUE || time_base.den == 0) return 0.0;
    return static_cast<double>(v) * time_base.num / time_base.den;
}

// An empty string means the size is accepted. The first test ensures whole chroma rows and
// columns, which the offsets in convert_to_nv12 count on.
std::string check_output_size(std::uint32_t width, std::uint32_t height) {
    if (width < 2 || height < 2 || width % 2 || height % 2)
        return "output size " + std::to_string(width) + "x" + std::to_string(height) +
               " refused: width and height must be even and at least 2";
    // Keeps width * height * 3 / 2 and every row offset well inside size_t and int strides.
    if (width > 16384 || height > 16384)
        return "output size " + std::to_string(width) + "x" + std::to_string(height) +
               " refused: at most 16384 on each side";
    return {};
}

// Swresample needs to know which channel is which to mix down to stereo. A layout that is
// unspecified or fails the check is replaced by the default for its channel count: 1 gives mono,
// and 0 or less gives stereo. The result is the caller's to uninit.
AVChannelLayout effective_layout(const AVChannelLayout& declared) {
    AVChannelLayout out{};
    if (declared.order != AV_CHANNEL_ORDER_UNSPEC && declared.nb_channels > 0 &&
        av_channel_layout_check(&declared)) {
        av_channel_layout_copy(&out, &declared);
    } else {
        av_channel_layout_default(&out, declared.nb_channels > 0 ? declared.nb_channels : 2);
    }
    return out;
}

SwrPtr make_resampler(int sample_rate, int sample_format, const AVChannelLayout& layout) {
    if (sample_rate <= 0 || sample_format < 0) return nullptr;
    AVChannelLayout in = effective_layout(layout);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, kOutputRate, &in,
                                 static_cast<AVSampleFormat>(sample_format), sample_rate, 0, nullptr);
    // The resampler has its own copy of the layout by now, so the local one is released on success
    // and failure alike.
    av_channel_layout_uninit(&in);
    SwrPtr swr(raw);
    if (rc < 0 || !swr || swr_init(swr.get()) < 0) return nullptr;
    return swr;
}

namespace {
void rebuild(AudioResampler& state, int rate, int format, const AVChannelLayout& layout) {
    state.sample_rate = rate;
    state.sample_format = format;
    av_channel_layout_uninit(&state.layout);
    // Kept as declared, not as effective_layout changed it, because resample_frame compares it
    // with the next frame's declared layout and would otherwise rebuild for each frame of an
    // unspecified layout.
    av_channel_layout_copy(&state.layout, &layout);
    state.swr = make_resampler(rate, format, layout);
    // Set even when no resampler could be made, so that an unsupported format is not tried again
    // for each frame.
    state.built = true;
}
}  // namespace

// Builds from the decoder's parameters before the first frame arrives; if the frames turn out
// different, resample_frame rebuilds.
void prepare_resampler(AudioResampler& state, const AVCodecContext* dec) {
    rebuild(state, dec->sample_rate, dec->sample_fmt, dec->ch_layout);
}

platform::Result<PcmBlock> resample_frame(AudioResampler& state, const AVFrame* frame) {
    return resample_frame(state, frame, SampleSpan{0, frame->nb_samples, false});
}

platform::Result<PcmBlock> resample_frame(AudioResampler& state, const AVFrame* frame, SampleSpan span) {
    // Format, rate or layout may change mid-stream. The old resampler goes, along with the samples
    // it still held.
    if (!state.built || frame->sample_rate != state.sample_rate || frame->format != state.sample_format ||
        av_channel_layout_compare(&frame->ch_layout, &state.layout) != 0)
        rebuild(state, frame->sample_rate, frame->format, frame->ch_layout);
    // A format that can't be resampled gives an empty block rather than an error.
    if (!state.swr) return PcmBlock{};
    // The first index is limited before the count, whose bound depends on it: first 1000 and count
    // 100 in a block of 1,024 leave 24 samples.
    span.first = std::clamp(span.first, 0, std::max(0, frame->nb_samples));
    span.count = std::clamp(span.count, 0, frame->nb_samples - span.first);
    if (span.count == 0) return PcmBlock{};
    // The planes from the span's first sample on.
    const int channels = std::max(1, frame->ch_layout.nb_channels);
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const int planes = planar ? channels : 1;
    // Bytes from one sample to the next in a plane: 2 for planar 16-bit, 4 for packed 16-bit
    // stereo. Skipping 480 samples then moves the pointer by 960 or 1,920 bytes.
    const std::size_t step = static_cast<std::size_t>(av_get_bytes_per_sample(fmt)) * (planar ? 1 : channels);
    std::vector<const std::uint8_t*> in(static_cast<std::size_t>(planes));
    for (int p = 0; p < planes; ++p) in[p] = frame->extended_data[p] + step * static_cast<std::size_t>(span.first);
    int cap = swr_get_out_samples(state.swr.get(), span.count);
    if (cap < 0) return PcmBlock{};
    // The 32 spare floats are 16 stereo frames, the same 16 added to the capacity given to
    // swr_convert; the two must change together.
    PcmBlock out(2 * static_cast<std::size_t>(cap) + 32, 0.0f);
    std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.data());
    int got = swr_convert(state.swr.get(), &dst, cap + 16, in.data(), span.count);
    if (got < 0) return err("SwrContext converting data failed. (" + std::to_string(got) + ")");
    // Can end up empty when the resampler keeps the input until more arrives.
    out.resize(2 * static_cast<std::size_t>(got));
    return out;
}

// Scales by the smaller ratio, so the whole picture fits and keeps its shape, and centres it.
// 1920x800 into 1280x720 scales by 2/3 to 1280x533, made even as 1280x532, at x = 0 and y = 94.
Fit fit_picture(int sw, int sh, std::uint32_t width, std::uint32_t height) {
    float sx = static_cast<float>(width) / static_cast<float>(sw);
    float sy = static_cast<float>(height) / static_cast<float>(sh);
    float s = std::isnan(sx) ? sy : std::isnan(sy) ? sx : std::min(sx, sy);
    Fit f;
    // Rounding, or the minimum of 2, must not push the picture past the output's edge.
    f.width = std::min(even_at_least_2(round_to_u32(static_cast<float>(sw) * s)), width);
    f.height = std::min(even_at_least_2(round_to_u32(s * static_cast<float>(sh))), height);
    // Even offsets put the picture's corner on a whole chroma sample.
    f.x = ((width - f.width) / 2) & ~1u;
    f.y = ((height - f.height) / 2) & ~1u;
    return f;
}

namespace {
// Keeps the scaler when the frame and the output are what it was built for; otherwise builds it
// anew, since a stream may change size or pixel format mid-file and a scaler for the old input
// would read outside the new frame's planes.
platform::Status prepare_scaler(Nv12Scaler& sc, const AVFrame* frame, std::uint32_t width, std::uint32_t height,
                      AVPixelFormat dst_format) {
    if (auto why = check_output_size(width, height); !why.empty()) return err(why);
    if (frame->width <= 0 || frame->height <= 0) return err("decoded picture has no size");
    // The output format is part of the match, so using one scaler for NV12 and BGRA in turn would
    // rebuild it at each switch.
    if (sc.sws && frame->width == sc.src_width && frame->height == sc.src_height && frame->format == sc.src_format &&
        width == sc.out_width && height == sc.out_height && dst_format == sc.dst_format)
        return {};
    Fit fit = fit_picture(frame->width, frame->height, width, height);
    // Built beside the old scaler, which stays as it was if this fails.
    SwsPtr sws(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                              static_cast<int>(fit.width), static_cast<int>(fit.height), dst_format, SWS_BILINEAR,
                              nullptr, nullptr, nullptr));
    if (!sws)
        return err("sws_getContext failed (" + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                   " -> " + std::to_string(fit.width) + "x" + std::to_string(fit.height) + ")");
    platform::log::info("[av] sws ready: src " + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
              " fmt=" + std::to_string(frame->format) + " -> " + std::to_string(fit.width) + "x" +
              std::to_string(fit.height) + " pad=" + std::to_string(fit.x) + "," + std::to_string(fit.y));
    sc.sws = std::move(sws);
    sc.fit = fit;
    sc.src_width = frame->width;
    sc.src_height = frame->height;
    sc.src_format = frame->format;
    sc.dst_format = dst_format;
    sc.out_width = width;
    sc.out_height = height;
    // It has the old fitted size or format; scratch_picture makes a new one when needed.
    sc.scratch.reset();
    return {};
}

// The scaler's picture of the fitted size in its output format, for outputs whose rows can't
// take swscale directly.
platform::Result<AVFrame*> scratch_picture(Nv12Scaler& sc) {
    if (!sc.scratch) {
        FramePtr tmp = make_frame();
        if (!tmp)
            return err("AVFrame buffer allocating with incorrect parameters. (" + std::to_string(AVERROR(ENOMEM)) + ")");
        tmp->format = sc.dst_format;
        tmp->width = static_cast<int>(sc.fit.width);
        tmp->height = static_cast<int>(sc.fit.height);
        int rc = av_frame_get_buffer(tmp.get(), 0);
        if (rc < 0) return err("AVFrame buffer allocating with incorrect parameters. (" + std::to_string(rc) + ")");
        // Stored once its buffer exists, so a failed allocation is tried again next time. The
        // scaler keeps ownership, and the next picture overwrites the content.
        sc.scratch = std::move(tmp);
    }
    return sc.scratch.get();
}
}  // namespace

platform::Result<Nv12Frame> convert_to_nv12(Nv12Scaler& sc, const AVFrame* frame, std::uint32_t width,
                                            std::uint32_t height,
                                  core::FramePool* pool) {
    if (auto st = prepare_scaler(sc, frame, width, height, AV_PIX_FMT_NV12); !st) return st.error();
    const Fit& f = sc.fit;
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    // Luma at full size, then chroma at half of that: 1280x720 takes 921,600 + 460,800 bytes. A
    // pool whose blocks have another size is passed over for a new buffer.
    Nv12Frame out = pool && pool->block_bytes() == luma + luma / 2 ? pool->get() : Nv12Frame(luma + luma / 2);
    // Luma 16 with chroma 128 is black in limited-range video; it stays visible in the bars around
    // the picture.
    std::memset(out.data(), 16, luma);
    std::memset(out.data() + luma, 128, luma / 2);
    std::uint8_t* y_dst = out.data() + static_cast<std::size_t>(f.y) * width + f.x;
    // A chroma row holds U and V in turn and is as many bytes wide as a luma row, so the row
    // offset is halved but x is not. With y = 94, chroma starts 47 rows in.
    std::uint8_t* c_dst = out.data() + luma + static_cast<std::size_t>(f.y / 2) * width + f.x;

    // NV12 input already of the fitted size needs no scaling, and its rows are copied as they are.
    if (frame->format == AV_PIX_FMT_NV12 && static_cast<std::uint32_t>(frame->width) == f.width &&
        static_cast<std::uint32_t>(frame->height) == f.height) {
        copy_rows(y_dst, width, frame->data[0], frame->linesize[0], f.width, f.height);
        if (f.height > 1) copy_rows(c_dst, width, frame->data[1], frame->linesize[1], f.width, f.height / 2);
        return out;
    }
    // Straight into the output when its rows suit swscale's vector code; otherwise through an
    // NV12 picture of the fitted size, copied row by row.
    if (width % 16 == 0 && aligned16(y_dst) && aligned16(c_dst)) {
        std::uint8_t* dst[4] = {y_dst, c_dst, nullptr, nullptr};
        // The strides are those of the whole output while the scaler writes rows of the fitted
        // width, so the side bars remain.
        int dst_stride[4] = {static_cast<int>(width), static_cast<int>(width), 0, 0};
        int rc = sws_scale(sc.sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
        if (rc < 0) return err("SwsContext scale failed. (" + std::to_string(rc) + ")");
        return out;
    }
    auto scratch = scratch_picture(sc);
    if (!scratch) return scratch.error();
    AVFrame* tmp = scratch.value();
    int rc = sws_scale(sc.sws.get(), frame->data, frame->linesize, 0, frame->height, tmp->data, tmp->linesize);
    if (rc < 0) return err("SwsContext scale failed. (" + std::to_string(rc) + ")");
    copy_rows(y_dst, width, tmp->data[0], tmp->linesize[0], f.width, f.height);
    if (f.height > 1) copy_rows(c_dst, width, tmp->data[1], tmp->linesize[1], f.width, f.height / 2);
    return out;
}

// `out` must hold width * 4 * height bytes, 3,686,400 for 1280x720; its size can't be checked
// here. Rows follow each other without padding.
platform::Status convert_to_bgra(Nv12Scaler& sc, const AVFrame* frame, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* out) {
    if (auto st = prepare_scaler(sc, frame, width, height, AV_PIX_FMT_BGRA); !st) return st;
    const Fit& f = sc.fit;
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    // Opaque black around the fitted picture; the picture itself is written over in full.
    auto black = [](std::uint8_t* p, std::size_t pixels) {
        for (std::size_t i = 0; i < pixels; ++i, p += 4) p[0] = p[1] = p[2] = 0, p[3] = 255;
    };
    black(out, static_cast<std::size_t>(width) * f.y);
    // Rows beside the picture get black to its left and right; the rows above and below are filled
    // whole.
    for (std::uint32_t r = f.y; r < f.y + f.height; ++r) {
        std::uint8_t* row = out + r * stride;
        black(row, f.x);
        black(row + (static_cast<std::size_t>(f.x) + f.width) * 4, width - f.x - f.width);
    }
    black(out + static_cast<std::size_t>(f.y + f.height) * stride,
          static_cast<std::size_t>(width) * (height - f.y - f.height));
    std::uint8_t* dst = out + static_cast<std::size_t>(f.y) * stride + static_cast<std::size_t>(f.x) * 4;
    // The same choice as for NV12: scale in place when start and stride are multiples of 16,
    // otherwise go through the scratch picture.
    if (aligned16(dst) && stride % 16 == 0) {
        std::uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
        int strides[4] = {static_cast<int>(stride), 0, 0, 0};
        int rc = sws_scale(sc.sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
        if (rc < 0) return err("SwsContext scale failed. (" + std::to_string(rc) + ")");
        return {};
    }
    auto scratch = scratch_picture(sc);
    if (!scratch) return scratch.error();
    AVFrame* tmp = scratch.value();
    int rc = sws_scale(sc.sws.get(), frame->data, frame->linesize, 0, frame->height, tmp->data, tmp->linesize);
    if (rc < 0) return err("SwsContext scale failed. (" + std::to_string(rc) + ")");
    // Four bytes per pixel, and a single plane, so one copy moves the whole picture.
    copy_rows(dst, stride, tmp->data[0], tmp->linesize[0], static_cast<std::size_t>(f.width) * 4, f.height);
    return {};
}

}  // namespace ruze::playback
