#include "playback/audio_decode.h"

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

Error err(std::string text) { return Error{std::move(text), {}}; }

// Sample i of channel c of a decoded frame as float at full scale +-1.0.
float sample_at(const AVFrame* f, int channels, int c, int i) {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const std::uint8_t* base = planar ? f->extended_data[c] : f->extended_data[0];
    const int index = planar ? i : i * channels + c;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: return (static_cast<float>(base[index]) - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16: return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[index]) / 32768.0f;
        case AV_SAMPLE_FMT_S32:
            return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(base)[index]) / 2147483648.0);
        case AV_SAMPLE_FMT_S64:
            return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[index]) /
                                      9223372036854775808.0);
        case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[index];
        case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(base)[index]);
        default: return 0.0f;
    }
}

void append_block(const AVFrame* f, std::vector<float>& left, std::vector<float>& right) {
    const int n = f->ch_layout.nb_channels;
    if (n <= 0 || f->nb_samples <= 0) return;  // declares no channels: nothing to take
    const int r = std::min(1, n - 1);
    left.reserve(left.size() + f->nb_samples);
    right.reserve(right.size() + f->nb_samples);
    for (int i = 0; i < f->nb_samples; ++i) {
        left.push_back(sample_at(f, n, 0, i));
        right.push_back(sample_at(f, n, r, i));
    }
}

}  // namespace

Result<std::unique_ptr<AudioTrackReader>> AudioTrackReader::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return err("open " + path + ": path contains a NUL byte");
    if (::access(path.c_str(), R_OK) != 0) return err("open " + path + ": " + std::strerror(errno));
    std::unique_ptr<AudioTrackReader> r(new AudioTrackReader());
    OpenedInput in = open_input(path);
    if (!in.fmt) return err((in.not_regular ? "open " : "probe ") + path + ": " + in.error);
    r->fmt_ = std::move(in.fmt);
    AVFormatContext* raw = r->fmt_.get();
    int rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) return err("probe " + path + ": " + av_error_text(rc));
    if (raw->nb_streams == 0) return err("no audio track in " + path);
    const AVStream* st = raw->streams[0];
    const AVCodecParameters* par = st->codecpar;
    r->source_rate_ = par->sample_rate > 0 ? par->sample_rate : 44100;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) return err("decoder for " + path + ": the first track is not audio");
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return err("decoder for " + path + ": " + av_error_text(AVERROR_DECODER_NOT_FOUND));
    r->dec_.reset(avcodec_alloc_context3(codec));
    if (!r->dec_) return err("decoder for " + path + ": " + av_error_text(AVERROR(ENOMEM)));
    rc = avcodec_parameters_to_context(r->dec_.get(), par);
    if (rc >= 0) {
        r->dec_->pkt_timebase = st->time_base;
        rc = avcodec_open2(r->dec_.get(), codec, nullptr);
    }
    if (rc < 0) return err("decoder for " + path + ": " + av_error_text(rc));
    r->pkt_ = make_packet();
    r->frame_ = make_frame();
    if (!r->pkt_ || !r->frame_) return err("decoder for " + path + ": " + av_error_text(AVERROR(ENOMEM)));
    return r;
}

bool AudioTrackReader::next(std::vector<float>& left, std::vector<float>& right) {
    while (!done_) {
        int rc = avcodec_receive_frame(dec_.get(), frame_.get());
        if (rc >= 0) {
            append_block(frame_.get(), left, right);
            av_frame_unref(frame_.get());
            return true;
        }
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
                avcodec_send_packet(dec_.get(), nullptr);
                break;
            }
            const bool ours = pkt_->stream_index == stream_;
            const int sent = ours ? avcodec_send_packet(dec_.get(), pkt_.get()) : -1;
            av_packet_unref(pkt_.get());
            if (sent >= 0) break;  // a packet the decoder refuses is skipped
        }
    }
    return false;
}

Result<std::unique_ptr<BlockResampler>> BlockResampler::create(int source_rate) {
    std::unique_ptr<BlockResampler> r(new BlockResampler());
    r->ratio_ = static_cast<double>(kOutputRate) / source_rate;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, kOutputRate, &stereo, AV_SAMPLE_FMT_FLTP,
                                 source_rate, 0, nullptr);
    r->swr_.reset(raw);
    if (rc >= 0 && raw) {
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

Status BlockResampler::run(const std::uint8_t** in, int in_frames, std::vector<float>& out) {
    const int cap = swr_get_out_samples(swr_.get(), in_frames);
    if (cap < 0) return err("resample: " + av_error_text(cap));
    const std::size_t base = out.size();
    out.resize(base + 2 * static_cast<std::size_t>(cap));
    std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.data() + base);
    const int got = swr_convert(swr_.get(), &dst, cap, in, in_frames);
    if (got < 0) {
        out.resize(base);
        return err("resample: " + av_error_text(got));
    }
    out.resize(base + 2 * static_cast<std::size_t>(got));
    return {};
}

Status BlockResampler::convert(const float* left, const float* right, std::size_t frames, std::vector<float>& out) {
    frames = std::min(frames, kResampleBlockFrames);
    const float* l = left;
    const float* r = right;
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

Status BlockResampler::flush(std::vector<float>& out) { return run(nullptr, 0, out); }

std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    const std::size_t n = std::min(left.size(), right.size());
    std::vector<float> out(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return out;
}

}  // namespace ruze::playback
