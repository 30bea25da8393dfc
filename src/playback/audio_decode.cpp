/*
 * Turns a file's first stream into stereo float samples and changes their rate in fixed blocks.
 * open() sets up the input, the decoder and a reusable packet and frame; each next() or
 * next_interleaved() call then pulls one decoded block through decode_next() and appends it,
 * converted by take(), to the caller's vectors. BlockResampler takes the two separate channels
 * that next() fills and appends interleaved output. It holds filter history between calls, so
 * blocks must go in clip order, with flush() after the last one.
 */
#include "playback/audio_decode.h"
#include "playback/decode_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/opt.h>
}

namespace ruze::playback {
namespace {

// Full scale +-1.0 from each sample format the decoders give.
struct FromU8 {
    // Unsigned samples are centred on 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 0.9921875.
    float operator()(std::uint8_t v) const { return (static_cast<float>(v) - 128.0f) / 128.0f; }
};
struct FromS16 {
    float operator()(std::int16_t v) const { return static_cast<float>(v) / 32768.0f; }
};
struct FromS32 {
    // A double holds a 32-bit value exactly and dividing by a power of two keeps it exact, so
    // rounding happens once, at the cast to float. The largest input, 2147483647, rounds up to
    // 1.0.
    float operator()(std::int32_t v) const { return static_cast<float>(static_cast<double>(v) / 2147483648.0); }
};
struct FromS64 {
    float operator()(std::int64_t v) const {
        return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    }
};
struct FromFlt {
    float operator()(float v) const { return v; }
};
struct FromDbl {
    float operator()(double v) const { return static_cast<float>(v); }
};

// Channels c0 and c1 of every frame of a block, to l[i * step] and r[i * step]. One loop per
// sample format, so that the conversion is not chosen again for every sample.
template <class T, class Conv>
void take(const AVFrame* f, int n, int c0, int c1, float* l, float* r, std::size_t step, Conv conv) {
    const int frames = f->nb_samples;
    // Planar frames give each channel its own plane. Packed frames put n samples per frame in
    // plane 0, so channel c of frame i is at i * n + c: with 6 channels, frame 2's second channel
    // is p[13].
    if (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format))) {
        const T* a = reinterpret_cast<const T*>(f->extended_data[c0]);
        const T* b = reinterpret_cast<const T*>(f->extended_data[c1]);
        for (int i = 0; i < frames; ++i) {
            l[std::size_t(i) * step] = conv(a[i]);
            r[std::size_t(i) * step] = conv(b[i]);
        }
    } else {
        const T* p = reinterpret_cast<const T*>(f->extended_data[0]);
        for (int i = 0; i < frames; ++i) {
            l[std::size_t(i) * step] = conv(p[std::size_t(i) * n + c0]);
            r[std::size_t(i) * step] = conv(p[std::size_t(i) * n + c1]);
        }
    }
}

void take_block(const AVFrame* f, int n, float* l, float* r, std::size_t step) {
    const int c1 = std::min(1, n - 1);  // a mono block feeds both sides
    // The packed form of the format names just the sample type, so one case serves both layouts;
    // take() tests for planes itself.
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f->format))) {
        case AV_SAMPLE_FMT_U8: return take<std::uint8_t>(f, n, 0, c1, l, r, step, FromU8{});
        case AV_SAMPLE_FMT_S16: return take<std::int16_t>(f, n, 0, c1, l, r, step, FromS16{});
        case AV_SAMPLE_FMT_S32: return take<std::int32_t>(f, n, 0, c1, l, r, step, FromS32{});
        case AV_SAMPLE_FMT_S64: return take<std::int64_t>(f, n, 0, c1, l, r, step, FromS64{});
        case AV_SAMPLE_FMT_FLT: return take<float>(f, n, 0, c1, l, r, step, FromFlt{});
        case AV_SAMPLE_FMT_DBL: return take<double>(f, n, 0, c1, l, r, step, FromDbl{});
        default:
            // A sample type without a case gives silence of the block's length, so what follows
            // keeps its place in time.
            for (int i = 0; i < f->nb_samples; ++i) l[std::size_t(i) * step] = r[std::size_t(i) * step] = 0.0f;
    }
}

// Grows by resize, whose growth is geometric (a reserve of the exact new size for every block
// would copy the whole clip again each time).
void append_block(const AVFrame* f, std::vector<float>& left, std::vector<float>& right) {
    const int n = f->ch_layout.nb_channels;
    if (n <= 0 || f->nb_samples <= 0) return;  // declares no channels: nothing to take
    // The offset comes from left alone, so both vectors must have equal length on entry; growing
    // them by the same count keeps that true.
    const std::size_t at = left.size();
    left.resize(at + std::size_t(f->nb_samples));
    right.resize(at + std::size_t(f->nb_samples));
    take_block(f, n, left.data() + at, right.data() + at, 1);
}

void append_interleaved(const AVFrame* f, std::vector<float>& out) {
    const int n = f->ch_layout.nb_channels;
    if (n <= 0 || f->nb_samples <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + 2 * std::size_t(f->nb_samples));
    // The right side starts one float after the left and both advance by 2: with out empty before,
    // frame 3 lands in out[6] and out[7].
    take_block(f, n, out.data() + at, out.data() + at + 1, 2);
}

// What the container says the track lasts, in frames at its own rate.
std::size_t duration_frames(const AVFormatContext* fmt, const AVStream* st, int rate) {
    double secs = 0;
    // The stream's own duration counts in its time base: 441,000 units of 1/44,100 make 10 s. The
    // container's duration is the fallback. An unset duration is negative in FFmpeg and fails both
    // tests.
    if (st->duration > 0 && st->time_base.den > 0)
        secs = static_cast<double>(st->duration) * av_q2d(st->time_base);
    else if (fmt->duration > 0)
        secs = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    // The negated test also catches NaN. More than 24 hours counts as unknown, like no duration at
    // all.
    if (!(secs > 0) || secs > 24 * 3600.0) return 0;
    return static_cast<std::size_t>(secs * rate);
}

}  // namespace

platform::Result<std::unique_ptr<AudioTrackReader>> AudioTrackReader::open(const std::string& path,
                                                                   const std::atomic<bool>* cancel) {
    // c_str() would end at the NUL, and another path than the one given would be opened.
    if (path.find('\0') != std::string::npos) return err("open " + path + ": path contains a NUL byte");
    if (::access(path.c_str(), R_OK) != 0) return err("open " + path + ": " + std::strerror(errno));
    std::unique_ptr<AudioTrackReader> r(new AudioTrackReader());
    r->cancel_ = cancel;
    OpenedInput in = open_input(path);
    if (!in.fmt) return err((in.not_regular ? "open " : "probe ") + path + ": " + in.error);
    r->fmt_ = std::move(in.fmt);
    // The reader keeps ownership; an early return below destroys it and closes the input with it.
    AVFormatContext* raw = r->fmt_.get();
    int rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) return err("probe " + path + ": " + av_error_text(rc));
    if (raw->nb_streams == 0) return err("no audio track in " + path);
    const AVStream* st = raw->streams[0];
    const AVCodecParameters* par = st->codecpar;
    // Set before the duration is worked out, which counts frames at this rate.
    r->source_rate_ = par->sample_rate > 0 ? par->sample_rate : 44100;
    r->expected_frames_ = duration_frames(raw, st, r->source_rate_);
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) return err("decoder for " + path + ": the first track is not audio");
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return err("decoder for " + path + ": " + av_error_text(AVERROR_DECODER_NOT_FOUND));
    r->dec_.reset(avcodec_alloc_context3(codec));
    if (!r->dec_) return err("decoder for " + path + ": " + av_error_text(AVERROR(ENOMEM)));
    rc = avcodec_parameters_to_context(r->dec_.get(), par);
    if (rc >= 0) {
        // Gives the decoder the unit of the packets' timestamps, and must be set before it opens.
        r->dec_->pkt_timebase = st->time_base;
        rc = avcodec_open2(r->dec_.get(), codec, nullptr);
    }
    if (rc < 0) return err("decoder for " + path + ": " + av_error_text(rc));
    r->pkt_ = make_packet();
    r->frame_ = make_frame();
    if (!r->pkt_ || !r->frame_) return err("decoder for " + path + ": " + av_error_text(AVERROR(ENOMEM)));
    return r;
}

// The frame returned belongs to the reader and lasts until the next call. Receiving comes before
// sending because one packet may hold several blocks. Once done_ is set, further calls return null
// without touching the decoder.
const AVFrame* AudioTrackReader::decode_next() {
    av_frame_unref(frame_.get());
    while (!done_) {
        if (cancelled()) {
            done_ = true;
            break;
        }
        int rc = avcodec_receive_frame(dec_.get(), frame_.get());
        if (rc >= 0) return frame_.get();
        // The end of the drain, or an error while draining, ends the track. Otherwise (more input
        // wanted, or a block that failed to decode) read on.
        if (rc == AVERROR_EOF || draining_) {
            done_ = true;
            break;
        }
        while (true) {
            if (av_read_frame(fmt_.get(), pkt_.get()) < 0) {
                // End of file and read errors alike end reading; the decoder gives what it holds.
                draining_ = true;
                // A null packet starts the drain: the outer loop then receives the remaining
                // blocks until AVERROR_EOF, and reads no more packets.
                avcodec_send_packet(dec_.get(), nullptr);
                break;
            }
            const bool ours = pkt_->stream_index == stream_;
            // Another stream's packet gets -1 and is passed over like a refused one. The packet is
            // released in both cases, since the next read reuses it.
            const int sent = ours ? avcodec_send_packet(dec_.get(), pkt_.get()) : -1;
            av_packet_unref(pkt_.get());
            if (sent >= 0) break;  // a packet the decoder refuses is skipped
        }
    }
    return nullptr;
}

// True means a block was decoded, not that samples were added: a block without channels appends
// nothing and still returns true.
bool AudioTrackReader::next(std::vector<float>& left, std::vector<float>& right) {
    const AVFrame* f = decode_next();
    if (!f) return false;
    append_block(f, left, right);
    return true;
}

bool AudioTrackReader::next_interleaved(std::vector<float>& out) {
    const AVFrame* f = decode_next();
    if (!f) return false;
    append_interleaved(f, out);
    return true;
}

platform::Result<std::unique_ptr<BlockResampler>> BlockResampler::create(int source_rate) {
    std::unique_ptr<BlockResampler> r(new BlockResampler());
    // Output frames per input frame: from 44,100 Hz it is about 1.0884.
    r->ratio_ = static_cast<double>(kOutputRate) / source_rate;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, kOutputRate, &stereo, AV_SAMPLE_FMT_FLTP,
                                 source_rate, 0, nullptr);
    // Owned from here on, so that a failing option or init below frees it.
    r->swr_.reset(raw);
    if (rc >= 0 && raw) {
        // The options must be in place before swr_init, which builds the filter from them. The
        // first failure stops the chain and its code goes into the error.
        rc = av_opt_set_int(raw, "filter_size", 256, 0);
        if (rc >= 0) rc = av_opt_set_int(raw, "phase_shift", 8, 0);  // 2^8 = 256 phases
        if (rc >= 0) rc = av_opt_set_int(raw, "linear_interp", 1, 0);
        if (rc >= 0) rc = av_opt_set_double(raw, "cutoff", 0.95, 0);
        if (rc >= 0) rc = av_opt_set_int(raw, "filter_type", SWR_FILTER_TYPE_BLACKMAN_NUTTALL, 0);
        if (rc >= 0) rc = av_opt_set_int(raw, "exact_rational", 1, 0);
        if (rc >= 0) rc = swr_init(raw);
    }
    if (rc < 0 || !raw) return err("resampler init: " + av_error_text(rc < 0 ? rc : AVERROR(ENOMEM)));
    r->pad_left_.assign(kResampleBlockFrames, 0.0f);
    r->pad_right_.assign(kResampleBlockFrames, 0.0f);
    return r;
}

platform::Status BlockResampler::run(const std::uint8_t** in, int in_frames, std::vector<float>& out) {
    // An upper bound that counts what the filter already holds. The vector grows to it and is then
    // cut to what came: for a bound of 4,500 frames and 4,450 delivered, it grows by 9,000 floats
    // and keeps 8,900.
    const int cap = swr_get_out_samples(swr_.get(), in_frames);
    if (cap < 0) return err("resample: " + av_error_text(cap));
    const std::size_t base = out.size();
    out.resize(base + 2 * static_cast<std::size_t>(cap));
    std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.data() + base);
    const int got = swr_convert(swr_.get(), &dst, cap, in, in_frames);
    if (got < 0) {
        // A failed conversion leaves the caller's samples as they were.
        out.resize(base);
        return err("resample: " + av_error_text(got));
    }
    out.resize(base + 2 * static_cast<std::size_t>(got));
    return {};
}

platform::Status BlockResampler::convert(const float* left, const float* right, std::size_t frames,
                                         std::vector<float>& out) {
    // Frames beyond one block are ignored, so the caller must split longer input.
    frames = std::min(frames, kResampleBlockFrames);
    const float* l = left;
    const float* r = right;
    // A full block is read straight from the caller's memory. A short one goes through the pad
    // buffers, cleared first so that no earlier samples follow it: 1,000 frames are followed by
    // 3,096 zeros.
    if (frames < kResampleBlockFrames) {
        std::fill(pad_left_.begin(), pad_left_.end(), 0.0f);
        std::fill(pad_right_.begin(), pad_right_.end(), 0.0f);
        std::copy(left, left + frames, pad_left_.begin());
        std::copy(right, right + frames, pad_right_.begin());
        l = pad_left_.data();
        r = pad_right_.data();
    }
    const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(l), reinterpret_cast<const std::uint8_t*>(r)};
    return run(in, static_cast<int>(kResampleBlockFrames), out);
}

platform::Status BlockResampler::flush(std::vector<float>& out) {
    // Null input makes swresample give out its tail instead of waiting for more samples.
    return run(nullptr, 0, out);
}

}  // namespace ruze::playback
