/*
 * Blocking helpers that open a media file with FFmpeg, work through it on the calling thread and
 * fold the outcome into the return value. One reads the declared frame rate, one decodes up to the
 * first picture to learn whether the file needs a proxy, and one collects the first pictures from
 * a start time as scaled NV12. Each call makes its own container and, where it decodes, its own
 * decoder, packet and frame.
 */
#include "playback/probes.h"

namespace ruze::playback {
namespace {
constexpr std::size_t kPrefetchFrames = 15;
}  // namespace

std::pair<std::int32_t, std::int32_t> probe_frame_rate(const std::string& path) {
    auto fmt = open_container(path);
    if (!fmt) return {30, 1};
    for (unsigned i = 0; i < fmt.value()->nb_streams; ++i) {
        const AVStream* st = fmt.value()->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        // A rate goes out as declared, 30000/1001 for example; a video stream without one is
        // passed over for the next.
        if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
            return {st->avg_frame_rate.num, st->avg_frame_rate.den};
    }
    return {30, 1};
}

namespace {
struct TestEnd {
    std::stop_token stop;
    std::chrono::steady_clock::time_point deadline;
    bool reached() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
};

// FFmpeg calls this while it blocks on input; a result of 1 makes the pending operation fail.
int test_end_reached(void* opaque) { return static_cast<const TestEnd*>(opaque)->reached() ? 1 : 0; }
}  // namespace

std::optional<bool> decode_probe_frames_until(const std::string& path, std::stop_token stop,
                                              std::chrono::steady_clock::time_point deadline) {
    // Declared before fmt and therefore destroyed after it, because the interrupt callback works
    // on its address.
    TestEnd end{std::move(stop), deadline};
    auto fmt = open_container(path, &test_end_reached, &end);
    // Comes before the test of fmt: an interrupted open fails too, and would otherwise be answered
    // as a file that needs a proxy.
    if (end.reached()) return std::nullopt;
    if (!fmt) return true;
    AVFormatContext* f = fmt.value().get();
    bool has_video = false;
    for (unsigned i = 0; i < f->nb_streams; ++i)
        if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) has_video = true;
    if (!has_video) return false;  // an audio file needs no proxy
    auto dec = open_video_decoder(f);
    if (!dec) return true;
    PacketPtr pkt = make_packet();
    FramePtr frame = make_frame();
    if (!pkt || !frame) return true;
    int without_output = 0;
    while (without_output < 256 && av_read_frame(f, pkt.get()) >= 0) {
        if (end.reached()) return std::nullopt;
        if (pkt->stream_index != static_cast<int>(dec->stream_index)) {
            av_packet_unref(pkt.get());
            continue;
        }
        int rc = avcodec_send_packet(dec->ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (rc < 0) return true;
        rc = avcodec_receive_frame(dec->ctx.get(), frame.get());
        if (rc >= 0) return false;
        // EAGAIN only means that the decoder wants more input, so it counts towards the 256;
        // packets of other streams do not.
        if (rc != AVERROR(EAGAIN)) return true;
        ++without_output;
    }
    // An interrupted read ends the loop just as the file's end does, hence one more test. The null
    // packet then makes the decoder give out pictures it was holding back, which a very short file
    // may need.
    if (end.reached()) return std::nullopt;
    avcodec_send_packet(dec->ctx.get(), nullptr);
    return avcodec_receive_frame(dec->ctx.get(), frame.get()) < 0;
}

bool decode_probe_frames(const std::string& path) {
    // An empty token never asks for a stop and the latest time point is not reached, so the
    // optional holds a value.
    return decode_probe_frames_until(path, {}, std::chrono::steady_clock::time_point::max()).value_or(true);
}

std::vector<Nv12Frame> qzm_blocking_decode(const std::string& path, double start_secs, std::uint32_t width,
                                           std::uint32_t height, core::FramePool* pool) {
    std::vector<Nv12Frame> out;
    if (!check_output_size(width, height).empty()) return out;
    auto fmt = open_container(path);
    if (!fmt) return out;
    AVFormatContext* f = fmt.value().get();
    auto dec = open_video_decoder(f);
    if (!dec) return out;
    seek_to_start(f, start_secs, dec->ctx.get());
    PacketPtr pkt = make_packet();
    FramePtr frame = make_frame();
    if (!pkt || !frame) return out;
    Nv12Scaler scaler;
    StartGate gate(start_secs, dec->time_base);
    const auto take_due = [&](bool at_end) {
        double t = 0;
        while (out.size() < kPrefetchFrames) {
            FramePtr due = gate.next(t, at_end);
            if (!due) return;
            auto pic = convert_to_nv12(scaler, due.get(), width, height, pool);
            // A picture that fails to convert is left out and does not count towards the 15.
            if (pic) out.push_back(std::move(pic.value()));
        }
    };
    while (out.size() < kPrefetchFrames && av_read_frame(f, pkt.get()) >= 0) {
        const bool ours = pkt->stream_index == static_cast<int>(dec->stream_index);
        const int sent = ours ? avcodec_send_packet(dec->ctx.get(), pkt.get()) : -1;
        av_packet_unref(pkt.get());
        if (sent < 0) continue;
        while (out.size() < kPrefetchFrames && avcodec_receive_frame(dec->ctx.get(), frame.get()) >= 0) {
            gate.offer(frame.get(), frame_seconds(frame.get(), dec->time_base));
            av_frame_unref(frame.get());
            take_due(false);
        }
    }
    // No more pictures will be offered, so the gate is asked once more with at_end set.
    take_due(true);
    return out;
}

}  // namespace ruze::playback
