#include "output/clip_decode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/thread_priority.h"
#include "core/thread_starter.h"
#include "platform/log.h"
#include "playback/av_decode.h"

namespace ruze::output {

namespace pb = ruze::playback;

void PassOpening::open(FrameRate rate) {
    std::lock_guard lock(m_);
    kind_ = Kind::Open;
    rate_ = rate;
}

void PassOpening::fail(platform::Error error, bool refused) {
    std::lock_guard lock(m_);
    kind_ = Kind::Failed;
    error_ = std::move(error);
    refused_ = refused;
}

bool PassOpening::refused() const {
    std::lock_guard lock(m_);
    return refused_;
}

PassOpening::Kind PassOpening::kind() const {
    std::lock_guard lock(m_);
    return kind_;
}

FrameRate PassOpening::rate() const {
    std::lock_guard lock(m_);
    return rate_;
}

platform::Error PassOpening::failure() const {
    std::lock_guard lock(m_);
    return error_;
}

ClipPass::ClipPass()
    : pictures(std::make_shared<PictureChannel>(kPassPictures)),
      chunks(std::make_shared<ChunkChannel>(kPassChunks)),
      opening(std::make_shared<PassOpening>()) {}

ClipPass::~ClipPass() {
    pictures->close();
    chunks->close();
}

namespace {

std::mutex g_live_m;
std::condition_variable g_live_cv;
std::size_t g_live = 0;

// Counts a decoding thread for as long as it runs.
struct LiveDecoder {
    LiveDecoder() {
        std::lock_guard lock(g_live_m);
        ++g_live;
    }
    ~LiveDecoder() {
        {
            std::lock_guard lock(g_live_m);
            --g_live;
        }
        g_live_cv.notify_all();
    }
};

// Reads give up once the consumer has dropped the pass.
template <class T>
int closed_interrupt(void* opaque) {
    return static_cast<core::BoundedChannel<T>*>(opaque)->closed() ? 1 : 0;
}

// A path that is there but is no regular file (a named pipe, a device, a folder): the open
// refuses it at once, as the link's decoder does, and no reader is tried on it. stat does not
// open, so it cannot wait on a pipe's writer.
bool refuse_unless_regular(const std::string& path, PassOpening* opening) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
    if (opening) opening->fail(platform::Error{"Cannot open input file: not a regular file", {path}}, true);
    return true;
}

// Reads only the stream the side decodes.
void keep_only(AVFormatContext* fmt, unsigned index) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (i != index) fmt->streams[i]->discard = AVDISCARD_ALL;
}

// The picture side: the shared start gate lets through the frame whose display interval covers
// the start and every later one; nothing at or past the end goes out.
class PictureSide {
public:
    PictureSide(const ClipPassSpec& spec, std::shared_ptr<PictureChannel> out) : spec_(spec), out_(std::move(out)) {}

    void run(PassOpening& opening) {
        if (refuse_unless_regular(spec_.path, &opening)) return;
        auto fmt = pb::open_container(spec_.path);
        if (!fmt) return opening.fail(fmt.error());
        AVFormatContext* f = fmt.value().get();
        auto dec = pb::open_video_decoder(f);
        if (!dec) return opening.fail(platform::Error{"no video stream in " + spec_.path, {}});
        const AVStream* st = f->streams[dec->stream_index];
        FrameRate rate{30, 1};
        if (spec_.frame_rate && spec_.frame_rate->first > 0 && spec_.frame_rate->second > 0) rate = *spec_.frame_rate;
        else if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) rate = {st->r_frame_rate.num, st->r_frame_rate.den};
        pb::also_interrupt_when(f, closed_interrupt<TimedPicture>, out_.get());
        opening.open(rate);

        pb::seek_to_start(f, spec_.start_secs, dec->ctx.get());
        keep_only(f, dec->stream_index);
        pb::PacketPtr pkt = pb::make_packet();
        pb::FramePtr frame = pb::make_frame();
        if (!pkt || !frame) return;
        AVCodecContext* c = dec->ctx.get();
        pb::StartGate gate(spec_.start_secs, dec->time_base);
        bool going = true;
        // Sends what the gate lets through; false once the pass is over.
        const auto send_due = [&](bool at_end) {
            double t = 0;
            while (going) {
                pb::FramePtr due = gate.next(t, at_end);
                if (!due) return;
                going = emit(due.get(), t);
            }
        };
        const auto receive = [&] {
            while (going && avcodec_receive_frame(c, frame.get()) >= 0) {
                gate.offer(frame.get(), pb::frame_seconds(frame.get(), dec->time_base));
                av_frame_unref(frame.get());
                send_due(false);
            }
        };
        while (going && !out_->closed() && av_read_frame(f, pkt.get()) >= 0) {
            const bool ours = pkt->stream_index == static_cast<int>(dec->stream_index);
            const int sent = ours ? avcodec_send_packet(c, pkt.get()) : -1;
            av_packet_unref(pkt.get());
            if (sent >= 0) receive();
        }
        if (!going || out_->closed()) return;
        avcodec_send_packet(c, nullptr);
        receive();
        send_due(true);
    }

private:
    // False once the pass is over (the end, an error, or the consumer gone).
    bool emit(const AVFrame* frame, double t) {
        if (spec_.end_secs && t >= *spec_.end_secs) return false;
        TimedPicture pic;
        pic.t = t;
        const std::size_t bytes = static_cast<std::size_t>(spec_.width) * spec_.height * 4;
        pic.pixels = spec_.pool && spec_.pool->block_bytes() == bytes ? spec_.pool->get() : Pixels(bytes);
        auto st = pb::convert_to_bgra(scaler_, frame, spec_.width, spec_.height, pic.pixels.data());
        if (!st) {
            platform::log::error("[NDI] picture conversion failed for '" + spec_.path + "': " + st.error().full());
            return false;
        }
        return !out_->send(std::move(pic)).has_value();
    }

    const ClipPassSpec& spec_;
    std::shared_ptr<PictureChannel> out_;
    pb::Nv12Scaler scaler_;
};

// The sound side: 48 kHz stereo float from the start's sample to the end's, cut into chunks.
class SoundSide {
public:
    SoundSide(const ClipPassSpec& spec, std::shared_ptr<ChunkChannel> out) : spec_(spec), out_(std::move(out)) {}

    // Reports the opening when given one (a pass without pictures); otherwise a file that does
    // not open has no sound, and the picture side tells why.
    void run(PassOpening* opening) {
        if (refuse_unless_regular(spec_.path, opening)) return;
        auto fmt = pb::open_container(spec_.path);
        if (!fmt) {
            if (opening) opening->fail(fmt.error());
            return;
        }
        AVFormatContext* f = fmt.value().get();
        auto dec = pb::open_audio_decoder(f);
        if (!dec) {
            if (opening) opening->fail(platform::Error{"no audio stream in " + spec_.path, {}});
            return;
        }
        if (opening) opening->open({30, 1});
        keep_only(f, dec->stream_index);
        pb::also_interrupt_when(f, closed_interrupt<TimedChunk>, out_.get());
        pb::AudioResampler resampler;
        pb::prepare_resampler(resampler, dec->ctx.get());
        pb::seek_to_start(f, spec_.start_secs, dec->ctx.get());
        pb::PacketPtr pkt = pb::make_packet();
        pb::FramePtr frame = pb::make_frame();
        if (!pkt || !frame) return;
        AVCodecContext* c = dec->ctx.get();
        // The sound starts at the start's own sample and stops before the end's.
        auto receive = [&] {
            while (avcodec_receive_frame(c, frame.get()) >= 0) {
                const double t = pb::frame_seconds(frame.get(), dec->time_base);
                const pb::SampleSpan span =
                    pb::audio_span(t, frame->nb_samples, frame->sample_rate, spec_.start_secs, spec_.end_secs);
                const bool cut = span.past_end || span.first + span.count < frame->nb_samples;
                platform::Result<pb::PcmBlock> block = pb::PcmBlock{};
                if (span.count > 0) block = pb::resample_frame(resampler, frame.get(), span);
                const double first_t = t + static_cast<double>(span.first) / std::max(1, frame->sample_rate);
                av_frame_unref(frame.get());
                if (block && !take(first_t, block.value())) return false;
                if (cut) {
                    at_end_ = true;  // the end marker: nothing after it
                    return false;
                }
            }
            return true;
        };
        bool going = true;
        while (going && !out_->closed() && av_read_frame(f, pkt.get()) >= 0) {
            const bool ours = pkt->stream_index == static_cast<int>(dec->stream_index);
            const int sent = ours ? avcodec_send_packet(c, pkt.get()) : -1;
            av_packet_unref(pkt.get());
            if (sent >= 0) going = receive();
        }
        if (going) {
            avcodec_send_packet(c, nullptr);
            going = receive();
        }
        if ((going || at_end_) && take_resampler_tail(resampler)) finish();
    }

private:
    // Places one resampled block on the sound's time line, continuous from the first kept
    // sample's time, and cuts it into chunks. False once the consumer is gone.
    bool take(double first_t, const pb::PcmBlock& block) {
        const std::size_t frames = block.size() / 2;
        if (frames == 0) return true;
        if (!placed_) {
            placed_ = true;
            origin_ = first_t;
        }
        const double block_t = origin_ + static_cast<double>(produced_) / kSampleRate;
        produced_ += frames;
        for (std::size_t i = 0; i < frames; ++i) {
            if (pending_.empty()) pending_t_ = block_t + static_cast<double>(i) / kSampleRate;
            pending_.push_back(block[2 * i]);
            pending_.push_back(block[2 * i + 1]);
            if (pending_.size() == kChunkSamples && !flush()) return false;
        }
        return true;
    }

    // What the resampler still holds at the end of the file (its filter's delay).
    bool take_resampler_tail(pb::AudioResampler& resampler) {
        if (!resampler.swr || !placed_) return true;
        const int cap = swr_get_out_samples(resampler.swr.get(), 0);
        if (cap <= 0) return true;
        pb::PcmBlock tail(2 * static_cast<std::size_t>(cap));
        std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(tail.data());
        const int got = swr_convert(resampler.swr.get(), &dst, cap, nullptr, 0);
        if (got <= 0) return true;
        tail.resize(2 * static_cast<std::size_t>(got));
        return take(origin_, tail);
    }

    bool flush() {
        TimedChunk chunk{pending_t_, std::move(pending_)};
        pending_ = {};
        pending_.reserve(kChunkSamples);
        return !out_->send(std::move(chunk)).has_value();
    }

    // The last short chunk goes out filled with silence: every frame the runtime gets is 1,600
    // samples, and none of the clip's sound is lost.
    void finish() {
        if (pending_.empty()) return;
        pending_.resize(kChunkSamples, 0.0f);
        flush();
    }

    const ClipPassSpec& spec_;
    std::shared_ptr<ChunkChannel> out_;
    bool placed_ = false;
    double origin_ = 0.0;
    std::uint64_t produced_ = 0;
    AudioChunk pending_;
    double pending_t_ = 0.0;
    bool at_end_ = false;  // the end marker was reached
};

}  // namespace

std::unique_ptr<ClipPass> start_clip_pass(const ClipPassSpec& spec) {
    auto pass = std::make_unique<ClipPass>();
    try {
        // Counted from here, so that a wait for the decoders never misses one just started.
        if (spec.sound_only) pass->pictures->close();
        // Made by the starter: the worker that starts a pass (a loop's next, once this one's first
        // picture is out) takes no fault on the new threads' stacks.
        else core::start_thread([spec, out = pass->pictures, opening = pass->opening, live = std::make_shared<LiveDecoder>()] {
            // As the link's decoder: a fired clip's first picture waits on this thread, and on a
            // busy machine it must not wait its turn behind every other process.
            core::raise_thread_priority("[NDI] clip decode", false);
            core::name_thread("ndi pictures");
            core::ClosesOnExit<TimedPicture> closes(*out);
            PictureSide side(spec, out);
            side.run(*opening);
            // Whatever ended the side before it opened is an opening failure.
            if (opening->kind() == PassOpening::Kind::Opening)
                opening->fail(platform::Error{"picture decoding ended", {}});
        });
        core::start_thread([spec, out = pass->chunks, opening = pass->opening, live = std::make_shared<LiveDecoder>()] {
            core::raise_thread_priority("[NDI] clip decode", false);
            core::name_thread("ndi sound");
            core::ClosesOnExit<TimedChunk> closes(*out);
            SoundSide side(spec, out);
            side.run(spec.sound_only ? opening.get() : nullptr);
            if (spec.sound_only && opening->kind() == PassOpening::Kind::Opening)
                opening->fail(platform::Error{"sound decoding ended", {}});
        });
    } catch (const std::system_error& e) {
        pass->opening->fail(platform::Error{"decode thread start", {e.what()}});
        pass->chunks->close();
    }
    return pass;
}

std::shared_ptr<void> count_clip_thread() { return std::make_shared<LiveDecoder>(); }

std::size_t live_clip_decoders() {
    std::lock_guard lock(g_live_m);
    return g_live;
}

bool wait_for_clip_decoders(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_live_m);
    return g_live_cv.wait_for(lock, limit, [] { return g_live == 0; });
}

}  // namespace ruze::output
