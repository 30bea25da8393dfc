/*
 * Connects the raw and encoded clip players to the sender task's commands, clock and link. For a
 * clip it starts one detached thread that decodes, or decodes and encodes, and a second that
 * re-cuts the sound; both reach the player through shared channels, so neither is joined. The
 * player sends through a sink that forwards to the link, and its result becomes a ClipOutcome for
 * the task. The remaining functions pick an encoder and swap the link on reconfiguration, retiring
 * the old one before the new one is made.
 */
#include "qzm_sender/clip_player.h"

#include "core/detached_threads.h"

#include <algorithm>
#include <thread>

#include "core/thread_priority.h"
#include "model/json.h"
#include "platform/log.h"
#include "playback/decode_threads.h"
#include "playback/encoder.h"
#include "playback/probes.h"
#include "qzm_sender/audio_feeder.h"
#include "qzm_sender/encoded_player.h"
#include "qzm_sender/encoder_choice.h"

namespace ruze::qzm_sender {

namespace {

constexpr std::size_t kChunkChannelCapacity = 8;

// What both players send besides their pictures, over the task's sender, and the clip's live
// volume.
template <class Sink>
class LinkClipSink : public Sink {
public:
    // Keeps a reference to `env`, so the sink must be gone before the environment is; both runs
    // below hold it as a local.
    LinkClipSink(ClipPlayerEnv& env, std::string clip_id) : env_(env), clip_id_(std::move(clip_id)) {}
    void mark_shm_active() override { env_.sender->mark_shm_active(); }
    void shm_heartbeat() override { env_.sender->shm_heartbeat(); }
    void send_audio(std::uint64_t ts, const RawChunk& c) override { env_.sender->send_audio(ts, c); }
    void emit_level(const char* event, double level) override {
        if (env_.emit) env_.emit(event, model::json::number32_text(float(level)));
    }
    float volume() override { return env_.volume ? env_.volume(clip_id_) : 1.0f; }
    // The link's busy time alone would miss a frame still queued for the send thread, so the
    // sink's own queue has to be idle too.
    bool video_link_free(RawTime now) override { return link_idle() && env_.sender->video_busy_until() <= now; }

protected:
    virtual bool link_idle() { return true; }
    ClipPlayerEnv& env_;
    std::string clip_id_;
};

// Frames handed on go through the video send thread, which holds its own reference to the
// sender. The clip ends once its queued frames went out.
class LinkRawSink final : public LinkClipSink<RawSink> {
public:
    // The thread kept from clip to clip is reused only when it was made for this very link: after
    // a reconfiguration it would still send on the retired one.
    LinkRawSink(ClipPlayerEnv& env, std::string clip_id)
        : LinkClipSink(env, std::move(clip_id)),
          send_(env.video_send && env.video_send->link == env.sender ? env.video_send
                                                                      : std::make_shared<LinkVideoSend>(env.sender)),
          sender_(send_->thread) {}
    // The send thread may be kept for the next clip and outlive this sink, so destroying the sink
    // would not flush it. This wait makes the clip's run return only once the thread is idle.
    ~LinkRawSink() override { sender_.wait_idle(); }
    LinkRawSink(const LinkRawSink&) = delete;
    LinkRawSink& operator=(const LinkRawSink&) = delete;
    void send_video_frame(std::uint64_t ts, const RawFrame& f) override { env_.sender->send_video_frame(ts, f); }
    void send_video_frame_udp(std::uint64_t ts, const RawFrame& f) override {
        env_.sender->send_video_frame_udp(ts, f);
    }
    bool queue_video_frame(std::uint64_t ts, RawFrame f) override { return sender_.try_queue(ts, std::move(f)); }
    bool link_keeps_rate(std::size_t bytes, std::uint64_t frame_ns) override {
        // Keeps a tenth of the frame time as margin: at 33,333,333 ns per frame the limit is
        // 29,999,997 ns, so a frame that takes 31 ms does not pass.
        return env_.sender->video_frame_span_ns(bytes) <= frame_ns / 10 * 9;
    }
    bool queue_video_frame_udp(std::uint64_t ts, RawFrame f) override {
        return sender_.try_queue_udp(ts, std::move(f));
    }
    void drop_queued_frames() override { sender_.drop_queued(); }

private:
    bool link_idle() override { return sender_.idle(); }
    // Declared before `sender_`, because members are initialised in this order and that reference
    // points into the object held here.
    std::shared_ptr<LinkVideoSend> send_;
    VideoSendThread& sender_;
};

class LinkEncodedSink final : public LinkClipSink<EncodedSink> {
public:
    using LinkClipSink::LinkClipSink;
    void send_encoded_frame(std::uint64_t ts, const std::vector<std::uint8_t>& au, std::uint8_t flags) override {
        env_.sender->send_encoded_frame(ts, au, flags);
    }
    void write_shm_frame(std::uint64_t ts, const RawFrame& f) override { env_.sender->write_shm_frame(ts, f); }
    std::uint32_t shm_receiver_count() override { return env_.sender->shm_receiver_count(); }
};

}  // namespace

// Each callback holds its own copy of the link pointer, so the link lives as long as they do, even
// when the task has moved on to a successor.
LinkVideoSend::LinkVideoSend(LinkPtr l)
    : link(l),
      thread([l](std::uint64_t ts, const RawFrame& f) { l->send_video_frame(ts, f); },
             [l](std::uint64_t ts, const RawFrame& f) { l->send_video_frame_udp(ts, f); }) {}

std::optional<QzmCommand> TaskRawIo::recv_until(RawTime deadline, bool& closed) {
    Received r = io_.recv_until(deadline);
    closed = r.closed();
    if (!r.is_command()) return std::nullopt;
    return std::move(r.command);
}

std::shared_ptr<RawChunkChannel> start_audio_feeder(std::shared_ptr<playback::PcmBlockChannel> decoded) {
    auto chunks = std::make_shared<RawChunkChannel>(kChunkChannelCapacity);
    core::start_detached("link audio feeder", [decoded = std::move(decoded), chunks] {
        core::raise_thread_priority("[QZM] audio feeder", false);
        // The channel's send yields a value when it refuses a chunk, so the test is inverted into
        // the true-means-sent answer the loop expects.
        run_qzm_audio_feeder([&] { return decoded->receive(); },
                             [&](AudioChunk c) { return !chunks->send(std::move(c)).has_value(); });
        // Tells the player that no more sound comes: EncodedRun then stops waiting for a first
        // chunk instead of using up its 300 ms.
        chunks->close();
        // The decode thread must not wait on sound nobody reads.
        decoded->close();
    });
    return chunks;
}

FrameRate clip_frame_rate(const PlayCmd& play) {
    return choose_frame_rate(play.frame_rate, [&] { return playback::probe_frame_rate(play.path); });
}

// NextPlay and Restart read `r.play` unchecked, so a result of either kind must carry it. Restart
// hands on just four of its fields, and `frames_sent` is dropped for every kind.
ClipOutcome outcome_of(RawResult r) {
    switch (r.kind) {
        case RawResult::Kind::Ended: return ClipOutcome{ClipOutcome::Ended{std::move(r.last_frame)}};
        case RawResult::Kind::Paused: return ClipOutcome{ClipOutcome::Paused{std::move(r.last_frame)}};
        case RawResult::Kind::NextPlay: return ClipOutcome{ClipOutcome::NextPlay{std::move(*r.play)}};
        case RawResult::Kind::Restart:
            return ClipOutcome{ClipOutcome::Restart{r.play->end_secs, std::move(r.play->clip_id), r.play->loop_start_secs,
                                                    r.play->loop_enabled}};
        case RawResult::Kind::Failed: return ClipOutcome{ClipOutcome::Failed{std::move(r.error)}};
        case RawResult::Kind::Stopped: break;
    }
    return ClipOutcome{ClipOutcome::Stopped{}};
}

// The drain comes first, so a clip that is already stopped or replaced costs no probe, thread or
// decoder.
ClipOutcome run_raw_clip(ClipPlayerEnv& env, const PlayCmd& play, std::vector<Nv12Frame> start_frames) {
    TaskRawIo io(*env.io);
    if (auto r = drain_raw_start(io, play)) return outcome_of(std::move(*r));

    RawPlayInputs in;
    in.play = play;
    in.rate = clip_frame_rate(play);
    in.task_start = env.task_start;
    in.black_frame = env.black_frame;
    in.start_frames = std::move(start_frames);

    // The decoder opens the file and works ahead on its own thread; the player only ever takes
    // what it has ready.
    auto audio = std::make_shared<playback::PcmBlockChannel>(playback::kAudioChannelCapacity);
    in.frames = std::make_shared<playback::Nv12FrameChannel>(playback::kFrameChannelCapacity);
    playback::Nv12DecodeJob job;
    job.end_secs = play.end_secs;
    job.path = play.path;
    job.frames = in.frames;
    job.audio = audio;
    job.start_secs = play.start_secs;
    job.preview = env.preview_frame;
    job.width = env.width;
    job.height = env.height;
    job.pool = env.frame_pool;
    // Nothing is captured by reference: the thread is detached and can still run after this call
    // has returned and `env` and `play` are gone.
    core::start_detached("link decode", [job = std::move(job)]() mutable {
        // A fired clip's first picture waits on this thread: on a busy machine it must not wait
        // its turn behind every other process.
        core::raise_thread_priority("[QZM] clip decode", false);
        playback::nv12_decode_thread(std::move(job));
    });
    in.chunks = start_audio_feeder(audio);

    LinkRawSink sink(env, play.clip_id);
    return outcome_of(play_raw_clip(io, sink, std::move(in)));
}

// Looks at the queue before the clock, so a chunk that is ready is returned even when the deadline
// has passed. With a deadline 5 ms away it sleeps about five times, the last sleep being cut short
// at the deadline.
std::optional<RawChunk> TaskEncodedIo::recv_chunk_until(RawChunkChannel& chunks, RawTime deadline) {
    for (;;) {
        if (auto c = chunks.try_receive()) return c;
        const RawTime now = io_.now();
        if (chunks.closed() || now >= deadline) return std::nullopt;
        io_.sleep_until(std::min(deadline, now + std::chrono::milliseconds(1)));
    }
}

// play_encoded_clip does the start drain itself and calls `start` only if the clip is to go on, so
// no drain stands here. The closures below may capture by reference because both are called before
// that function returns.
ClipOutcome run_encoded_clip_sender(ClipPlayerEnv& env, const PlayCmd& play) {
    TaskEncodedIo io(*env.io);
    EncodedPlayInputs in;
    in.play = play;
    in.codec = env.encoder ? env.encoder->codec : 1;
    in.stream_epoch = env.task_start;
    in.probe_rate = [&] { return playback::probe_frame_rate(play.path); };
    // The pipeline opens the file, decodes and encodes on its own thread, working ahead into
    // its queue of 4; the player only ever takes what it has ready.
    in.start = [&](FrameRate rate) {
        EncodedChannels ch;
        if (!env.encoder) return ch;  // no unit will come: the clip fails
        auto audio = std::make_shared<playback::PcmBlockChannel>(playback::kAudioChannelCapacity);
        ch.units = std::make_shared<playback::EncodedFrameChannel>(playback::kFrameChannelCapacity);
        playback::EncodedDecodeJob job;
        job.end_secs = play.end_secs;
        job.path = play.path;
        job.encoder = env.encoder->name;
        job.frames = ch.units;
        job.audio = audio;
        job.start_secs = play.start_secs;
        job.preview = env.preview_frame;
        // The rate the player paces by: it sends one unit per frame interval, so units encoded at
        // another rate would drift against the sound.
        job.frame_rate = std::pair{rate.num, rate.den};
        job.width = env.width;
        job.height = env.height;
        job.bitrate_kbps = env.bitrate_kbps;
        job.gop_size = env.gop;
        job.vaapi = env.encoder->vaapi;
        job.hevc = env.encoder->codec == 2;
        job.encoders = env.encoders;
        job.pool = env.frame_pool;
        core::start_detached("link encode", [job = std::move(job)]() mutable {
            core::raise_thread_priority("[QZM] clip encode", false);
            playback::encoded_decode_thread(std::move(job));
        });
        ch.chunks = start_audio_feeder(audio);
        return ch;
    };
    LinkEncodedSink sink(env, play.clip_id);
    return outcome_of(play_encoded_clip(io, sink, std::move(in)));
}

std::optional<EncoderChoice> find_qzm_encoder(std::uint8_t codec) {
    auto name = first_working_encoder(codec, [](const std::string& n, bool vaapi) { return playback::probe_encoder(n, vaapi); });
    if (!name) return std::nullopt;
    return EncoderChoice{*name, false, std::uint8_t(codec == 2 ? 2 : 1)};
}

std::optional<std::string> describe_qzm_encoder(const std::optional<EncoderChoice>& choice) {
    if (!choice) return std::nullopt;
    return choice->name;
}

qzm::QzmSenderConfig sender_config(const SenderIdentity& identity, std::uint8_t codec, std::uint8_t fec_n) {
    qzm::QzmSenderConfig cfg;
    cfg.name = identity.name;
    cfg.width = identity.width;
    cfg.height = identity.height;
    cfg.fps_num = 30;
    cfg.fps_den = 1;
    cfg.compress = identity.compress;
    cfg.audio_only = identity.audio_only;
    cfg.codec = codec;
    cfg.fec_n = fec_n;
    return cfg;
}

std::variant<LinkPtr, std::string> replace_link(const ReconfigureParts& parts, QzmLink& old, std::uint8_t codec,
                                                std::uint8_t fec_n) {
    old.end_qzm_stream();
    old.stop_control_loop();
    auto made = parts.create_link(sender_config(parts.identity, codec, fec_n));
    if (auto* fresh = std::get_if<LinkPtr>(&made)) {
        // The lock covers just the swap; the link was created before it was taken. The slot's
        // reference to the old link goes here, but reconfigure_qzm_sender still holds one through
        // `in_force`, so `old` stays valid. After a creation error the slot is left as it was.
        std::lock_guard lock(parts.sender_slot->mutex);
        parts.sender_slot->value = *fresh;
    }
    return made;
}

// The settings in force change only once the new link exists; on an error they keep their values,
// although the old stream has already ended. A codec without a working encoder is no error: a
// request for codec 2 with none found builds the link with codec 0, clears the detected encoder
// and goes on raw.
std::optional<std::string> reconfigure_qzm_sender(const core::QzmReconfig& taken, const ReconfigureParts& parts,
                                                  LinkInForce& in_force) {
    std::optional<EncoderChoice> choice;
    std::uint8_t codec = taken.codec;
    if (codec != 0) {
        choice = parts.find_encoder(codec);
        if (!choice) codec = 0;
    }
    auto made = replace_link(parts, *in_force.sender, codec, taken.fec_n);
    if (auto* err = std::get_if<std::string>(&made)) return "QzmSender::new on reconfigure: " + *err;
    LinkPtr fresh = std::get<LinkPtr>(made);
    in_force.sender = fresh;
    in_force.codec = codec;
    in_force.bitrate_kbps = taken.bitrate_kbps;
    in_force.gop = taken.gop_size;
    {
        std::lock_guard lock(parts.detected_encoder->mutex);
        parts.detected_encoder->value = choice ? std::optional<std::string>(choice->name) : std::nullopt;
    }
    // Moved only now, after the block above has copied its name.
    in_force.encoder = std::move(choice);
    platform::log::info("[QZM] reconfigured: codec=" + std::to_string(codec) + ", bitrate="
                        + std::to_string(taken.bitrate_kbps) +
              ", gop=" + std::to_string(taken.gop_size) + ", fec_n=" + std::to_string(taken.fec_n));
    return std::nullopt;
}

}  // namespace ruze::qzm_sender
