/*
 * Reads one clip from a start position and feeds its pictures and sound into two bounded channels,
 * the pictures either as NV12 or as access units encoded here. A worker opens the container and
 * decoders, seeks, then loops over packets: audio packets go to AudioBranch, video packets through
 * the decoder into a StartGate, and what the gate releases is scaled, offered to the preview and
 * sent. In the encoded worker, EncodeBranch stands between scaling and sending, and may borrow its
 * encoder from a store shared with other clips. The public entry points wrap these loops so that
 * both channels close however a run ends.
 */
#include "playback/decode_threads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/log.h"
#include "playback/decode_error.h"
#include "playback/encoder.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

namespace ruze::playback {
namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Waits for room; false when the receiving end is gone.
template <class T>
bool send_on(core::BoundedChannel<T>* ch, T value) {
    // The channel's send answers with a value when the item was not accepted, so an empty answer
    // is the success case. A null channel counts as a receiver that is gone.
    return ch && !ch->send(std::move(value)).has_value();
}

// Closes both channels however the worker ends.
template <class F>
struct ChannelCloser {
    // Plain pointers, either of which may be null: the job's shared pointers must outlive the
    // closer.
    F* frames;
    PcmBlockChannel* audio;
    ~ChannelCloser() {
        if (frames) frames->close();
        if (audio) audio->close();
    }
};

// The clip's file with its video decoder and, when there is one, its audio decoder and
// resampler, seeked to the start.
struct ClipInput {
    FormatPtr fmt;
    Decoder video;
    // Empty when no audio decoder could be opened; the clip then plays as pictures alone.
    std::optional<Decoder> audio;
    AudioResampler resampler;
};

// Fails when the container or the video decoder cannot be opened. A missing audio decoder is still
// a success and just leaves in.audio empty, which the rest of the worker tests. The resampler is
// prepared from the opened audio decoder, so it has to come last.
platform::Status open_clip(ClipInput& in, const std::string& path, const std::string& kind) {
    auto fmt = open_container(path);
    if (!fmt) return fmt.error();
    in.fmt = std::move(fmt.value());
    platform::log::info("[av] " + kind + " container opened: path=" + path);
    auto video = open_video_decoder(in.fmt.get());
    if (!video) return err("no video stream in " + path);
    in.video = std::move(*video);
    platform::log::info("[av] " + kind + " video decoder opened: path=" + path);
    in.audio = open_audio_decoder(in.fmt.get());
    if (in.audio) prepare_resampler(in.resampler, in.audio->ctx.get());
    return {};
}

// A clip without sound says so at once: a consumer that waits for sound to pace its pictures
// must not wait for the end of the file to learn there is none.
void close_audio_if_none(const ClipInput& in, PcmBlockChannel* audio) {
    // ChannelCloser closes this same channel once more when the worker ends, so closing has to
    // stand being repeated.
    if (!in.audio && audio) audio->close();
}

// The container seek is handed the video decoder alone, so the audio decoder's buffers are flushed
// separately here; otherwise it could carry state across the jump.
void seek_clip(ClipInput& in, double start_secs) {
    seek_to_start(in.fmt.get(), start_secs, in.video.ctx.get());
    if (in.audio) avcodec_flush_buffers(in.audio->ctx.get());
}

// The audio side of a decode worker: decodes the audio packets inside the start window and the
// end point and sends them resampled. Audio troubles never end the worker.
class AudioBranch {
public:
    // The input is held by reference and must outlive this object. If the frame could not be
    // allocated, on_packet does nothing and the clip goes on without sound.
    AudioBranch(ClipInput& in, PcmBlockChannel* out, double start, std::optional<double> end)
        : in_(in), out_(out), start_(start), end_(end), frame_(make_frame()) {}

    bool owns(const AVPacket* pkt) const {
        return in_.audio && pkt->stream_index == static_cast<int>(in_.audio->stream_index);
    }

    // Call this for packets that owns() accepted, since it uses the audio decoder without testing
    // that there is one. The packet stays the caller's to unref. A packet the decoder refuses is
    // skipped, in line with sound not ending the worker.
    void on_packet(const AVPacket* pkt) {
        AVCodecContext* dec = in_.audio->ctx.get();
        if (!frame_ || avcodec_send_packet(dec, pkt) < 0) return;
        while (avcodec_receive_frame(dec, frame_.get()) >= 0) {
            // The frame's own time decides which of its samples lie inside the clip; audio_span
            // turns the start and end points into a range of samples within this frame.
            const double t = frame_seconds(frame_.get(), in_.audio->time_base);
            // The sound starts at the start's own sample and stops before the end's.
            const SampleSpan span = audio_span(t, frame_->nb_samples, frame_->sample_rate, start_, end_);
            if (span.past_end) {
                av_frame_unref(frame_.get());
                break;
            }
            // The frame lies wholly outside the wanted range but not past the end, as happens when
            // the seek lands before the start point, so decoding goes on with the next one.
            if (span.count == 0) {
                av_frame_unref(frame_.get());
                continue;
            }
            // The span is applied while resampling, so the frame must keep its samples until this
            // call is done and is released right after it.
            auto block = resample_frame(in_.resampler, frame_.get(), span);
            av_frame_unref(frame_.get());
            // A failed resample loses this block alone. Once a send fails, gone_ stays set and
            // later blocks skip the channel, while the pictures go on as before. This send can
            // wait on a full audio channel, and as the same thread decodes the video, the pictures
            // wait with it.
            if (block && !block.value().empty() && !gone_) gone_ = !send_on(out_, std::move(block.value()));
        }
    }

private:
    ClipInput& in_;
    PcmBlockChannel* out_;
    double start_;
    std::optional<double> end_;
    FramePtr frame_;
    bool gone_ = false;  // the audio receiver went away: blocks are discarded from then on
};

// Runs the whole NV12 clip on the calling thread. Reaching the end point or losing the receiver is
// an ordinary end and returns success; errors come from a refused size, opening, allocation or a
// failed conversion.
platform::Status run_nv12(Nv12DecodeJob& job) {
    if (auto why = check_output_size(job.width, job.height); !why.empty()) return err(why);
    ClipInput in;
    if (auto st = open_clip(in, job.path, "NV12"); !st) return st;
    close_audio_if_none(in, job.audio.get());
    seek_clip(in, job.start_secs);
    platform::log::info("[av] NV12 seeked to " + fixed_decimals(job.start_secs, 3) + "s, starting read loop");

    AudioBranch audio(in, job.audio.get(), job.start_secs, job.end_secs);
    AVCodecContext* vdec = in.video.ctx.get();
    PacketPtr pkt = make_packet();
    FramePtr frame = make_frame();
    if (!pkt || !frame) return err("out of memory");
    Nv12Scaler scaler;
    StartGate gate(job.start_secs, in.video.time_base);
    std::uint64_t count = 0;
    bool stop = false;
    // Stays a success unless a conversion fails, so the returns below can hand it back whatever
    // made the loop stop.
    platform::Status failed;
    // Sends what the gate lets through; `stop` once the worker is to end.
    const auto send_due = [&](bool at_end) {
        // The gate writes the released picture's time into t; a null picture means it has nothing
        // more to give for now. One offered frame can release none, one or several pictures, hence
        // the loop.
        double t = 0;
        while (!stop) {
            FramePtr due = gate.next(t, at_end);
            if (!due) return;
            // The end point is exclusive: with end_secs 2.0 at 25 pictures a second, the picture
            // at 1.96 is the last one sent and the one at 2.0 stops the worker.
            if (job.end_secs && t >= *job.end_secs) {
                stop = true;
                return;
            }
            auto pic = convert_to_nv12(scaler, due.get(), job.width, job.height, job.pool.get());
            if (!pic) {
                failed = pic.error();
                stop = true;
                return;
            }
            if (count == 0)
                platform::log::info("[av] NV12 first frame ready pts=" + fixed_decimals(t, 3) + "s, sending");
            // Raised before the preview test, so the first picture is asked about as number 1, not
            // 0.
            ++count;
            if (job.preview && is_preview_picture(count))
                store_preview_frame(*job.preview, pic.value(), job.width, job.height);
            // The preview copy has to be taken before this line, because the picture is moved into
            // the channel here. The call waits while the channel is full, which is what holds the
            // decoder to the consumer's speed.
            if (!send_on(job.frames.get(), std::move(pic.value()))) stop = true;
        }
    };
    // Pictures go through the gate in presentation order; at the end of the input the gate
    // also hands on the picture it still holds.
    const auto offer = [&](AVFrame* f) {
        // The gate is given the frame before the unref, and the same frame object is then reused
        // for the next decoded picture.
        gate.offer(f, frame_seconds(f, in.video.time_base));
        av_frame_unref(f);
        send_due(false);
    };
    while (!stop && av_read_frame(in.fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == static_cast<int>(in.video.stream_index)) {
            // The decoder was emptied after the previous packet, so a refusal here is not a matter
            // of full output. The packet is dropped and reading goes on, which lets a damaged
            // packet cost a few pictures and not the clip.
            const int sent = avcodec_send_packet(vdec, pkt.get());
            av_packet_unref(pkt.get());
            if (sent < 0) continue;
            while (!stop && avcodec_receive_frame(vdec, frame.get()) >= 0) offer(frame.get());
        } else if (audio.owns(pkt.get())) {
            audio.on_packet(pkt.get());
            av_packet_unref(pkt.get());
        } else {
            av_packet_unref(pkt.get());
        }
    }
    // An early stop skips the draining below: pictures still in the decoder would come after the
    // end point, or have nobody to receive them, or follow a failed conversion.
    if (stop) return failed;
    // The end of the input: what the decoder still holds goes out too.
    avcodec_send_packet(vdec, nullptr);
    while (!stop && avcodec_receive_frame(vdec, frame.get()) >= 0) offer(frame.get());
    // Must come after the decoder is drained, since at_end tells the gate that no later picture
    // will arrive to show how long the held one lasts.
    if (!stop) send_due(true);
    return failed;
}

// The encoder side of the encoded worker.
class EncodeBranch {
public:
    // Keeps a reference to the job, which must outlive this object. open() has to succeed before
    // encode() is called, and finish() ends the use.
    EncodeBranch(EncodedDecodeJob& job) : job_(job) {}

    platform::Status open(AVRational rate) {
        platform::log::info("[av] opening encoder: " + job_.encoder + " vaapi=" + (job_.vaapi ? "true" : "false")
                            + " " +
                  std::to_string(job_.width) + "x" + std::to_string(job_.height) + " " + std::to_string(rate.num) +
                  "/" + std::to_string(rate.den));
        // A name with a NUL inside is treated as not found; c_str() would be read only up to that
        // NUL and could match a different, shorter name.
        const AVCodec* codec =
            job_.encoder.find('\0') == std::string::npos ? avcodec_find_encoder_by_name(job_.encoder.c_str()) : nullptr;
        if (!codec) return err("encoder " + job_.encoder + " not found in static build");
        if (job_.vaapi) {
            auto hw = open_vaapi_frames(static_cast<int>(job_.width), static_cast<int>(job_.height), 8);
            if (!hw) return hw.error();
            hw_ = std::move(hw.value());
        }
        // This is the layout fill_input writes in ordinary memory. For VAAPI it stays NV12, the
        // software format of the surfaces, and the encoder itself is told AV_PIX_FMT_VAAPI further
        // down.
        input_format_ = job_.vaapi ? AV_PIX_FMT_NV12 : choose_encoder_input_format(codec);
        // The store serves encoders fed from ordinary memory. A VAAPI encoder is tied to the
        // hardware frames opened above for this clip, so it takes the path below, as does a job
        // without a store.
        if (!job_.vaapi && job_.encoders) {
            if (auto st = take_from_store(rate); !st) return st;
            return open_rest();
        }
        LinkEncoderSettings settings;
        settings.width = static_cast<int>(job_.width);
        settings.height = static_cast<int>(job_.height);
        settings.frame_rate = rate;
        settings.bitrate_kbps = job_.bitrate_kbps;
        settings.gop_size = job_.gop_size;
        settings.pix_fmt = job_.vaapi ? AV_PIX_FMT_VAAPI : input_format_;
        settings.hw_frames = job_.vaapi ? hw_.frames.get() : nullptr;
        auto opened = open_link_encoder(codec, settings);
        if (!opened) return opened.error();
        enc_ = std::move(opened.value());
        if (job_.vaapi) {
            hw_frame_.reset(av_frame_alloc());
            if (!hw_frame_) return err("av_frame_alloc failed");
            const int got = av_hwframe_get_buffer(enc_->hw_frames_ctx, hw_frame_.get(), 0);
            if (got < 0) return err("av_hwframe_get_buffer failed: " + std::to_string(got));
        }
        return open_rest();
    }

    // The store's request for this clip's encoder.
    static LinkEncoderRequest request_for(const EncodedDecodeJob& job, AVRational rate) {
        return link_encoder_request(job.encoder, static_cast<int>(job.width), static_cast<int>(job.height), rate,
                                    job.bitrate_kbps, job.gop_size);
    }

    // At the clip's end: an encoder from the store that holds no picture goes back to it for the
    // next clip; any other is drained.
    void finish() {
        if (request_ && pending_.empty() && enc_) {
            // A unit left behind when the receiver went away belongs to this clip alone.
            while (avcodec_receive_packet(enc_.get(), pkt_.get()) >= 0) av_packet_unref(pkt_.get());
            LinkEncoder back;
            back.ctx = std::move(enc_);
            back.input_pool = std::move(input_pool_);
            // The next clip carries on from here so that pts keep rising within one encoder: a
            // clip that began at 100 and last encoded 149 hands back 150. If no picture was taken,
            // the base is passed on unchanged.
            back.next_pts = taken_ > 0 ? last_pts_ + 1 : pts_base_;
            job_.encoders->keep(*request_, std::move(back));
            return;
        }
        flush();
    }

private:
    platform::Status take_from_store(AVRational rate) {
        auto request = request_for(job_, rate);
        auto taken = job_.encoders->take(request);
        if (!taken) return taken.error();
        enc_ = std::move(taken.value().ctx);
        input_pool_ = std::move(taken.value().input_pool);
        // Not zero for an encoder that has already served another clip; fill_input adds the
        // picture's index to it.
        pts_base_ = taken.value().next_pts;
        // Set only after a successful take, as finish() reads it as the sign that the encoder
        // belongs back in the store.
        request_ = request;
        // The context and pool have been moved out by now, but the line is built from the origin
        // and the opening time alone, which are still in place.
        platform::log::info(encoder_ready_line(job_.encoder, taken.value()));
        return {};
    }

    // Shared last step of both ways to get an encoder, run after enc_ is set because the filter
    // copies its parameters. A filter that cannot be set up is no error: bsf_ stays empty and
    // units go out as the encoder wrote them.
    platform::Status open_rest() {
        open_filter();
        pkt_ = make_packet();
        input_ = make_frame();
        if (!pkt_ || !input_) return err("av_frame_alloc failed");
        return {};
    }

public:
    // Encodes one picture and sends what comes out. False once the receiver is gone.
    bool encode(Nv12Frame picture, std::uint64_t index) {
        AVFrame* f = fill_input(picture, index);
        if (!f) return true;  // the picture is dropped; the clip goes on
        if (avcodec_send_frame(enc_.get(), f) < 0) return true;
        ++taken_;
        last_pts_ = f->pts;
        // Queued only once the encoder has accepted the picture, so the queue and the packets stay
        // in step. Moving it is possible because fill_input has already copied the pixels.
        pending_.push_back(std::move(picture));
        return receive_access_units();
    }

    // Drains the encoder and the filter; sends fail silently once the receiver is gone.
    void flush() {
        // A null frame puts the encoder into draining, after which it takes no more pictures. Its
        // remaining packets run through the filter first, and only then is the filter itself told
        // that the input has ended.
        avcodec_send_frame(enc_.get(), nullptr);
        receive_access_units();
        if (!bsf_) return;
        av_bsf_send_packet(bsf_.get(), nullptr);
        while (av_bsf_receive_packet(bsf_.get(), pkt_.get()) >= 0) {
            if (pkt_->data && pkt_->size > 0) {
                // These units come from the filter alone, with no encoder packet to pair them
                // with, so they carry no raw picture.
                EncodedFrame unit{std::vector<std::uint8_t>(pkt_->data, pkt_->data + pkt_->size), std::nullopt};
                send_on(job_.frames.get(), std::move(unit));
            }
            av_packet_unref(pkt_.get());
        }
    }

private:
    struct BsfFreer {
        void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
    };

    void open_filter() {
        const AVBitStreamFilter* filter = av_bsf_get_by_name(job_.hevc ? "hevc_mp4toannexb" : "h264_mp4toannexb");
        if (!filter) return;
        AVBSFContext* raw = nullptr;
        if (av_bsf_alloc(filter, &raw) < 0) return;
        // Takes ownership at once, so each early return below frees the half-built filter.
        std::unique_ptr<AVBSFContext, BsfFreer> bsf(raw);
        if (avcodec_parameters_from_context(bsf->par_in, enc_.get()) < 0) return;
        // Set from the job's flag so that it agrees with the filter chosen above; av_bsf_init
        // refuses a codec the filter does not handle.
        bsf->par_in->codec_id = job_.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        bsf->time_base_in = enc_->time_base;
        if (av_bsf_init(bsf.get()) < 0) {
            platform::log::warn("[av] mp4toannexb did not initialise; access units go out as the encoder wrote them");
            return;
        }
        bsf_ = std::move(bsf);
    }

    // The picture in the encoder's own input format (or uploaded to a VAAPI surface).
    AVFrame* fill_input(const Nv12Frame& pic, std::uint64_t index) {
        AVFrame* f = take_input_picture();
        if (!f) return nullptr;
        const std::size_t W = job_.width, H = job_.height;
        const std::uint8_t* luma = pic.data();
        // The interleaved chroma follows the luma without a gap: at 1920x1080 it begins at byte
        // 2073600, with 540 rows of 1920 bytes.
        const std::uint8_t* chroma = pic.data() + W * H;
        // Copied row by row because the target rows are padded: a width of 1366 gets a linesize of
        // 1408 with the 64-byte alignment.
        for (std::size_t r = 0; r < H; ++r) std::memcpy(f->data[0] + r * f->linesize[0], luma + r * W, W);
        if (input_format_ == AV_PIX_FMT_NV12) {
            for (std::size_t r = 0; r < H / 2; ++r) std::memcpy(f->data[1] + r * f->linesize[1], chroma + r * W, W);
        } else if (input_format_ == AV_PIX_FMT_YUV420P) {
            for (std::size_t r = 0; r < H / 2; ++r) {
                const std::uint8_t* src = chroma + r * W;
                std::uint8_t* u = f->data[1] + r * f->linesize[1];
                std::uint8_t* v = f->data[2] + r * f->linesize[2];
                for (std::size_t c = 0; c < W / 2; ++c) {
                    // NV12 stores U and V in turn, while YUV420P wants a plane for each: source
                    // bytes 0 and 1 become u[0] and v[0], bytes 2 and 3 become u[1] and v[1].
                    u[c] = src[2 * c];
                    v[c] = src[2 * c + 1];
                }
            }
        } else if (!convert_other(pic, f)) {
            return nullptr;
        }
        // A clip's pictures follow the encoder's earlier ones; its first one taken is forced to
        // be a key frame, which a kept encoder would not make by itself.
        f->pts = pts_base_ + static_cast<std::int64_t>(index);
        // Tested against pictures taken, not against the index, so if the clip's first picture is
        // dropped the next one is still forced to be the key frame.
        f->pict_type = taken_ == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (!job_.vaapi) return f;
        if (av_hwframe_transfer_data(hw_frame_.get(), f, 0) < 0) return nullptr;
        hw_frame_->pts = f->pts;
        return hw_frame_.get();
    }

    // The input picture on a block of the encoder's pool: a block the encoder still holds stays
    // with it, and the pool hands out another that has come back (made only while it has none).
    AVFrame* take_input_picture() {
        AVFrame* f = input_.get();
        // Gives up this object's hold on the previous block. The block returns to the pool once
        // the encoder has let go of it too, so pixels the encoder is still reading are not
        // overwritten.
        av_frame_unref(f);
        const int W = static_cast<int>(job_.width), H = static_cast<int>(job_.height);
        const int bytes = av_image_get_buffer_size(input_format_, W, H, kInputAlign);
        if (bytes <= 0) return nullptr;
        // Made on first use, and it travels with a kept encoder. Reusing it for another clip works
        // because the store matches size and pixel format, so the block size is the same.
        if (!input_pool_) input_pool_.reset(av_buffer_pool_init(static_cast<std::size_t>(bytes), nullptr));
        if (!input_pool_) return nullptr;
        f->buf[0] = av_buffer_pool_get(input_pool_.get());
        if (!f->buf[0]) return nullptr;
        if (av_image_fill_arrays(f->data, f->linesize, f->buf[0]->data, input_format_, W, H, kInputAlign) < 0) {
            av_frame_unref(f);
            return nullptr;
        }
        f->format = input_format_;
        f->width = W;
        f->height = H;
        return f;
    }
    // The size query and the plane layout must use the same value, or the planes would not fit the
    // block.
    static constexpr int kInputAlign = 64;

    // Any other format the encoder lists, through swscale.
    bool convert_other(const Nv12Frame& pic, AVFrame* f) {
        const int W = static_cast<int>(job_.width), H = static_cast<int>(job_.height);
        // Made once and reused, as size and formats do not change during a clip.
        if (!sws_)
            sws_.reset(sws_getContext(W, H, AV_PIX_FMT_NV12, W, H, input_format_, SWS_BILINEAR, nullptr, nullptr,
                                      nullptr));
        if (!sws_) return false;
        const std::uint8_t* src[4] = {pic.data(), pic.data() + static_cast<std::size_t>(W) * H, nullptr, nullptr};
        const int stride[4] = {W, W, 0, 0};
        return sws_scale(sws_.get(), src, stride, 0, H, f->data, f->linesize) >= 0;
    }

    // Collects the packets the encoder has ready, turns them into units and sends them. Returns
    // false at the first failed send, leaving further packets in the encoder for finish() to
    // discard or drain.
    bool receive_access_units() {
        while (avcodec_receive_packet(enc_.get(), pkt_.get()) >= 0) {
            std::optional<Nv12Frame> raw;
            // One raw picture is taken off per packet, even if the packet then yields no unit;
            // skipping that would pair later units with the wrong pictures. The order holds
            // because B-frames are off.
            if (!pending_.empty()) {
                raw = std::move(pending_.front());
                pending_.pop_front();
            }
            std::vector<std::uint8_t> unit;
            if (bsf_) {
                // On success the filter takes over the packet's data and leaves pkt_ blank, ready
                // to receive the output. On failure the data is still in pkt_ and has to be
                // released here.
                if (av_bsf_send_packet(bsf_.get(), pkt_.get()) < 0) {
                    av_packet_unref(pkt_.get());
                    continue;
                }
                while (av_bsf_receive_packet(bsf_.get(), pkt_.get()) >= 0) {
                    // The filter may hand back several packets for one input; they are joined into
                    // a single unit.
                    unit.insert(unit.end(), pkt_->data, pkt_->data + pkt_->size);
                    av_packet_unref(pkt_.get());
                }
            } else {
                if (pkt_->data && pkt_->size > 0) unit.assign(pkt_->data, pkt_->data + pkt_->size);
                av_packet_unref(pkt_.get());
            }
            if (unit.empty()) continue;
            if (!send_on(job_.frames.get(), EncodedFrame{std::move(unit), std::move(raw)})) return false;
            ++units_sent_;
        }
        return true;
    }

public:
    std::uint64_t units_sent() const { return units_sent_; }

private:

    EncodedDecodeJob& job_;
    VaapiFrames hw_;
    CodecPtr enc_;
    // Layout of the pictures in input_, not necessarily what the encoder is told.
    AVPixelFormat input_format_ = AV_PIX_FMT_NV12;
    FramePtr hw_frame_;
    FramePtr input_;
    BufferPoolPtr input_pool_;
    PacketPtr pkt_;
    SwsPtr sws_;
    std::unique_ptr<AVBSFContext, BsfFreer> bsf_;
    // Pictures the encoder took and has not yet answered with a packet, oldest first.
    std::deque<Nv12Frame> pending_;
    std::uint64_t units_sent_ = 0;
    std::optional<LinkEncoderRequest> request_;  // the store's request, when taken from the store
    std::int64_t pts_base_ = 0;                   // the first picture's pts
    // Means something only once taken_ is above zero.
    std::int64_t last_pts_ = 0;
    std::uint64_t taken_ = 0;                     // pictures the encoder took
};

// Runs the whole encoded clip on the calling thread. The encoder is asked for early, the file is
// opened, then the encoder is taken from the store or opened, and only then does reading begin.
platform::Status run_encoded(EncodedDecodeJob& job) {
    if (auto why = check_output_size(job.width, job.height); !why.empty()) return err(why);
    // The terms are later cast to int and swapped to form the encoder's time base, so neither may
    // be zero, and the upper bound keeps the casts in range.
    if (job.frame_rate && (job.frame_rate->first == 0 || job.frame_rate->second == 0 ||
                           job.frame_rate->first > 1000000 || job.frame_rate->second > 1000000))
        return err("frame rate " + std::to_string(job.frame_rate->first) + "/" + std::to_string(job.frame_rate->second) +
                   " refused: both terms must be above zero");
    // With the rate known, an encoder that is not kept opens on a thread of its own while the
    // file opens.
    if (job.encoders && job.frame_rate && !job.vaapi)
        job.encoders->open_ahead(EncodeBranch::request_for(
            job, AVRational{static_cast<int>(job.frame_rate->first), static_cast<int>(job.frame_rate->second)}));
    ClipInput in;
    if (auto st = open_clip(in, job.path, "encoded"); !st) return st;
    close_audio_if_none(in, job.audio.get());
    // Last resort, used when the job names no rate and the stream's average is not a positive
    // fraction.
    AVRational rate{30, 1};
    if (job.frame_rate) {
        rate = AVRational{static_cast<int>(job.frame_rate->first), static_cast<int>(job.frame_rate->second)};
    } else {
        const AVRational avg = in.fmt->streams[in.video.stream_index]->avg_frame_rate;
        if (avg.num > 0 && avg.den > 0) rate = avg;
    }
    EncodeBranch enc(job);
    if (auto st = enc.open(rate); !st) return st;
    seek_clip(in, job.start_secs);
    platform::log::info("[av] encoded seeked to " + fixed_decimals(job.start_secs, 3) + "s, starting encode loop");
    const bool jitter_log = std::getenv("QZM_JITTER_LOG") != nullptr;

    AudioBranch audio(in, job.audio.get(), job.start_secs, job.end_secs);
    AVCodecContext* vdec = in.video.ctx.get();
    PacketPtr pkt = make_packet();
    FramePtr frame = make_frame();
    if (!pkt || !frame) return err("av_frame_alloc failed");
    Nv12Scaler scaler;
    StartGate gate(job.start_secs, in.video.time_base);
    std::uint64_t index = 0, count = 0;
    bool first_unit_logged = false;
    bool stop = false;
    platform::Status failed;
    // Encodes what the gate lets through; `stop` once the worker is to end (flushed unless a
    // conversion failed).
    const auto encode_due = [&](bool at_end, double dec_ms) {
        double t = 0;
        while (!stop) {
            FramePtr due = gate.next(t, at_end);
            if (!due) return;
            if (job.end_secs && t >= *job.end_secs) {
                // Pictures already encoded still have to reach the consumer or the encoder go back
                // to the store, so the end point finishes the encoder. The failed conversion below
                // does not, and that encoder is destroyed with the branch.
                enc.finish();
                stop = true;
                return;
            }
            auto t_scale = std::chrono::steady_clock::now();
            auto pic = convert_to_nv12(scaler, due.get(), job.width, job.height, job.pool.get());
            if (!pic) {
                failed = pic.error();
                stop = true;
                return;
            }
            const double scale_ms = ms_since(t_scale);
            // Runs one ahead of index: the first picture is count 1 for the preview and index 0
            // for the encoder.
            ++count;
            if (job.preview && is_preview_picture(count))
                store_preview_frame(*job.preview, pic.value(), job.width, job.height);
            auto t_enc = std::chrono::steady_clock::now();
            const bool receiver_there = enc.encode(std::move(pic.value()), index);
            const double enc_ms = ms_since(t_enc);
            if (jitter_log) {
                // dec_ms is the time of the one decode call that led here, so when the gate
                // releases several pictures at once, each is judged with the same figure.
                auto line = jitter_line(index, dec_ms, scale_ms, enc_ms);
                if (!line.empty()) platform::log::warn(line);
            }
            // Once the encoder has given its first unit: with low-latency settings, for the first
            // picture itself.
            if (!first_unit_logged && enc.units_sent() > 0) {
                platform::log::info("[av] encoded first AU sent (frame_pts=" + std::to_string(index) + ")");
                first_unit_logged = true;
            }
            if (!receiver_there) {
                // The consumer has left, but an encoder from the store may still go back for the
                // next clip.
                enc.finish();
                stop = true;
                return;
            }
            ++index;
        }
    };
    while (!stop && av_read_frame(in.fmt.get(), pkt.get()) >= 0) {
        if (audio.owns(pkt.get())) {
            audio.on_packet(pkt.get());
            av_packet_unref(pkt.get());
            continue;
        }
        if (pkt->stream_index != static_cast<int>(in.video.stream_index)) {
            av_packet_unref(pkt.get());
            continue;
        }
        const int sent = avcodec_send_packet(vdec, pkt.get());
        av_packet_unref(pkt.get());
        if (sent < 0) continue;
        while (!stop) {
            // Started anew for each picture so that time spent scaling, encoding or waiting on the
            // channel does not count as decoding.
            auto t_dec = std::chrono::steady_clock::now();
            if (avcodec_receive_frame(vdec, frame.get()) < 0) break;
            const double dec_ms = ms_since(t_dec);
            gate.offer(frame.get(), frame_seconds(frame.get(), in.video.time_base));
            av_frame_unref(frame.get());
            encode_due(false, dec_ms);
        }
    }
    if (stop) return failed;
    // Brings out the picture the gate still holds. No decode call belongs to it, hence zero. The
    // video decoder itself is not drained here, unlike in the NV12 worker.
    encode_due(true, 0.0);
    // The call above may itself have reached the end point or lost the receiver and finished the
    // encoder already; finishing twice must not happen.
    if (!stop) enc.finish();
    return failed;
}

}  // namespace

std::string jitter_line(std::uint64_t frame_index, double dec_ms, double scale_ms, double enc_ms) {
    const double total = scale_ms + dec_ms + enc_ms;
    // The limits are exclusive, and the total can trip alone: 5 ms decoding, 12 scaling and 17
    // encoding pass the single limits but add up to 34, so the line is written.
    if (!(enc_ms > 20.0 || dec_ms > 20.0 || total > 33.0)) return {};
    return "[QZM-JITTER] producer f" + std::to_string(frame_index) + ": dec=" + fixed_decimals(dec_ms, 1) + " scale=" + fixed_decimals(scale_ms, 1) +
           " enc=" + fixed_decimals(enc_ms, 1) + " total=" + fixed_decimals(total, 1) + "ms";
}

platform::Status run_nv12_decode(Nv12DecodeJob& job) {
    // Made before any work starts, so that every return of the run below, early errors included,
    // closes both channels. A consumer waiting on either one is then released.
    ChannelCloser<Nv12FrameChannel> closer{job.frames.get(), job.audio.get()};
    platform::log::info("[av] NV12 decode thread start: path=" + job.path + " start=" + fixed_decimals(job.start_secs,
                                                                                                       3));
    return run_nv12(job);
}

platform::Status run_encoded_decode(EncodedDecodeJob& job) {
    ChannelCloser<EncodedFrameChannel> closer{job.frames.get(), job.audio.get()};
    platform::log::info("[av] encoded decode thread start: path=" + job.path + " enc=" + job.encoder +
              " vaapi=" + (job.vaapi ? "true" : "false"));
    return run_encoded(job);
}

// Owns its job by value, so the channels, pool and path last as long as the thread. The channels
// are already closed when the error is logged, so a consumer can see the end before the line
// appears.
void nv12_decode_thread(Nv12DecodeJob job) {
    auto st = run_nv12_decode(job);
    if (!st) platform::log::error("[av] NV12 decode error for '" + job.path + "': " + st.error().full());
}

void encoded_decode_thread(EncodedDecodeJob job) {
    auto st = run_encoded_decode(job);
    if (!st) platform::log::error("[av] encoded decode error for '" + job.path + "': " + st.error().full());
}

}  // namespace ruze::playback
