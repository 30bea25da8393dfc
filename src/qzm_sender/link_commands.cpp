/*
 * Builds a sender with its threads, stops it again and lists its receivers. Creation makes the
 * link, puts it in a slot that the handle shares with the tasks, and starts the receiver text task
 * and one detached thread, which mixes audio or plays the program. Commands reach that thread
 * through a queue, and closing the queue is what ends it. Stopping closes the queue first, waits
 * for both tasks, and only then ends the stream on the link. Readers of the link go through the
 * slot's mutex.
 */
#include "qzm_sender/link_commands.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "qzm/qzm_log.h"

#include "core/events.h"
#include "core/thread_priority.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "playback/audio_cache.h"
#include "playback/encoder.h"
#include "playback/preview_frame.h"
#include "qzm_sender/link.h"
#include "qzm_sender/output_status.h"
#include "qzm_sender/mixer.h"
#include "qzm_sender/program_sender.h"
#include "qzm_sender/qzm_command.h"
#include "qzm_sender/receiver_texts.h"

namespace ruze::qzm_sender {

namespace {

// The returned function shares ownership of the table and locks it for each lookup, so a volume
// changed during play is seen at the next call. A missing table or an id without an entry gives
// full volume, 1.0.
VolumeFn volume_reader(std::shared_ptr<core::ClipVolumes> table) {
    return [table = std::move(table)](const std::string& id) {
        if (!table) return 1.0f;
        std::lock_guard lock(table->mutex);
        auto it = table->value.find(id);
        return it == table->value.end() ? 1.0f : float(it->second);
    };
}

// Keeps "no entry" (nullopt) apart from a stored false, so the caller can fall back to another
// setting. Unlike the volume reader it needs a non-null table, which handle_with_parts creates.
LoopFlagFn loop_reader(std::shared_ptr<core::LoopFlags> table) {
    return [table = std::move(table)](const std::string& id) -> std::optional<bool> {
        std::lock_guard lock(table->mutex);
        auto it = table->value.find(id);
        if (it == table->value.end()) return std::nullopt;
        return it->second;
    };
}

// Copies the shared pointer under the lock. The caller can then use the link without holding the
// mutex, and the link stays alive even if the slot is given another one meanwhile.
LinkPtr current(const core::QzmHandle& h) {
    if (!h.sender_slot) return nullptr;
    std::lock_guard lock(h.sender_slot->mutex);
    return h.sender_slot->value;
}

// Holds the slot's mutex for the whole copy, so the rows come from one link. No slot or an empty
// one gives an empty list.
std::vector<PublishedReceiver> published(const core::QzmHandle& h) {
    std::vector<PublishedReceiver> out;
    if (!h.sender_slot) return out;
    std::lock_guard lock(h.sender_slot->mutex);
    if (!h.sender_slot->value) return out;
    for (const auto& r : h.sender_slot->value->receivers()) {
        PublishedReceiver p;
        p.addr = r.addr;
        // Without a measurement the field keeps its default, so an unmeasured receiver is not
        // given the library's number.
        if (r.has_latency) p.latency_ms = r.latency_ms;
        p.shm = r.transport == qzm::QzmTransport::Shm;
        out.push_back(std::move(p));
    }
    return out;
}

// The link library's lines go to the application's log file.
void route_link_log() {
    // The sink is set for the library as a whole, so creating a second sender must not install it
    // again.
    static std::once_flag once;
    std::call_once(once, [] {
        qzm::set_qzm_log_sink([](qzm::QzmLogLevel level, const char*, const std::string& text) {
            platform::log::write(level == qzm::QzmLogLevel::Error  ? platform::log::Level::Error
                       : level == qzm::QzmLogLevel::Warn ? platform::log::Level::Warn
                                                    : platform::log::Level::Info,
                       text);
        });
    });
}

}  // namespace

LinkPtr current_link(const core::QzmHandle& h) { return current(h); }

// Leaves commands, task_end and texts_end unset. stop_qzm_sender accepts such a handle and treats
// the absent tasks as already ended.
core::QzmHandle handle_with_parts(LinkPtr link) {
    core::QzmHandle h;
    h.sender_slot = std::make_shared<core::Locked<LinkPtr>>();
    h.sender_slot->value = std::move(link);
    h.pending_reconfig = std::make_shared<core::Locked<std::optional<core::QzmReconfig>>>();
    h.detected_encoder = std::make_shared<core::Locked<std::optional<std::string>>>();
    h.preview = std::make_shared<playback::PreviewFrameSlot>();
    h.loop_flags = std::make_shared<core::LoopFlags>();
    return h;
}

// Wires the task to the same slot, pending reconfiguration, preview and loop flags as the handle,
// so that a change made through one side is seen by the other. env.io stays unset here, because
// the thread that runs the task owns that object.
ProgramTaskEnv program_task_env(const QzmSenderArgs& start, const core::QzmHandle& h, EmitFn emit,
                                const std::shared_ptr<core::ClipVolumes>& clip_volumes,
                                std::shared_ptr<playback::AudioCache> cache, LinkFactory create_link) {
    ProgramTaskEnv env;
    env.parts.identity = {start.name, start.width, start.height, start.compress, start.audio_only};
    env.parts.sender_slot = h.sender_slot;
    env.parts.detected_encoder = h.detected_encoder;
    env.parts.create_link = std::move(create_link);
    env.parts.find_encoder = [](std::uint8_t codec) { return find_qzm_encoder(codec); };
    env.codec = start.codec;
    env.bitrate_kbps = start.bitrate_kbps;
    env.gop = start.gop_size;
    env.fec_n = start.fec_n;
    env.pending = h.pending_reconfig;
    env.preview_frame = h.preview;
    env.audio_cache = cache;
    env.loop_flag = loop_reader(h.loop_flags);
    env.volume = volume_reader(clip_volumes);
    env.emit = std::move(emit);
    env.log_error = [](const std::string& line) { platform::log::error(line); };
    env.raw = run_raw_clip;
    env.encoded = run_encoded_clip_sender;
    env.load_audio = [cache](const std::string& path) { return playback::request_audio(cache, path); };
    // The task and the prefetcher share this one pool, so it has to exist before the prefetcher is
    // made from it.
    env.frame_pool = make_nv12_pool(start.width, start.height);
    env.prefetch = pooled_prefetcher(env.frame_pool);
    env.encoders = std::make_shared<playback::LinkEncoderStore>();
    return env;
}

core::QzmHandle create_qzm_sender(core::Host& host, const QzmSenderArgs& start,
                                  const std::shared_ptr<core::ClipVolumes>& clip_volumes) {
    // Comes before the link is made, so that lines the library writes during creation reach the
    // log too.
    route_link_log();
    const SenderIdentity identity{start.name, start.width, start.height, start.compress, start.audio_only};
    auto made = create_link(sender_config(identity, start.codec, start.fec_n));
    // Start-up cannot go on without its link senders.
    if (auto* err = std::get_if<std::string>(&made)) platform::panic("failed to create QZM sender: " + *err);

    core::QzmHandle h = handle_with_parts(std::get<LinkPtr>(made));
    // The task keeps the queue itself; the handles share a front whose release (the last copy
    // gone, at the end of the process or of a test) closes the queue and so ends both tasks.
    auto queue = std::make_shared<QzmCommandChannel>();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    // This pointer's deleter frees nothing: it captures the owning pointer, which keeps the queue
    // valid, and clears the alive flag before it closes the queue. The tasks must hold queue and
    // not h.commands, or the last front would never be released while they run.
    h.commands = std::shared_ptr<QzmCommandChannel>(queue.get(), [queue, alive](QzmCommandChannel*) {
        alive->store(false);
        queue->close();
    });

    // Captured as a plain pointer by callbacks that run on other threads, so the host must outlive
    // both tasks.
    core::Host* hp = &host;
    EmitFn emit = [hp](std::string_view name, std::string payload) { core::emit_event(*hp, name, std::move(payload)); };
    h.task_end = std::make_shared<core::TaskEnd>();
    h.texts_end = std::make_shared<core::TaskEnd>();
    start_receiver_text_task(
        h.sender_slot, [hp](std::string text) { core::emit_notify(*hp, "OBS", "info", std::move(text)); }, queue,
        h.texts_end, alive);

    auto cache = std::make_shared<playback::AudioCache>();
    if (start.audio_only) {
        // The sources pointer is null for now; the thread fills it in, since the object it points
        // to lives on that thread's stack.
        MixerEnv env{current(h), emit, volume_reader(clip_volumes), loop_reader(h.loop_flags), nullptr};
        std::thread([queue, env = std::move(env), cache, end = h.task_end]() mutable {
            // Declared first and so destroyed last: whoever waits on task_end is released after
            // the workers are stopped and the thread's other locals are gone.
            core::SetsEndOnExit ends(end);
            core::raise_thread_priority("[QZM] audio sender");  // its 33.3 ms block schedule
            ChannelIo io(queue);
            auto sources = cache_sources(cache);
            env.sources = sources.get();
            run_audio_sender(io, std::move(env));
            // The cache's background decodes end early; the application's exit waits for them.
            cache->stop_workers(std::chrono::milliseconds(0));
        }).detach();
        return h;
    }

    ProgramTaskEnv env = program_task_env(start, h, emit, clip_volumes, cache,
                                          [](const qzm::QzmSenderConfig& c) { return create_link(c); });
    std::thread([queue, env = std::move(env), cache, end = h.task_end]() mutable {
        core::SetsEndOnExit ends(end);
        core::raise_thread_priority("[QZM] program sender");  // the raw and encoded pacers
        // Covers the return with a fatal error as well, where the queue would otherwise stay open
        // with nobody reading it.
        core::ClosesOnExit<QzmCommand> closes(*queue);
        ChannelIo io(queue);
        env.io = &io;
        // A returned text is the reason for an abnormal stop; an empty result is an ordinary end
        // and is not logged.
        if (auto fatal = run_program_sender(std::move(env)))
            platform::log::error("[QZM] program sender stopped: " + *fatal);
        cache->stop_workers(std::chrono::milliseconds(0));
    }).detach();
    return h;
}

// Returns true when both tasks ended by the deadline. The deadline is one absolute time for both
// waits, so a slow first task does not extend the total.
bool stop_qzm_sender(const core::QzmHandle& h, std::chrono::steady_clock::time_point deadline) {
    if (h.commands) h.commands->close();
    bool ended = !h.task_end || h.task_end->wait_until(deadline);
    // The wait stands before "&& ended" so that it runs even when the first one timed out. With
    // the sender task late and the text task finished, this gives true && false, and the result
    // stays false.
    ended = (!h.texts_end || h.texts_end->wait_until(deadline)) && ended;
    // Receivers hear the end of the stream, then the control loop stops and the ring with its
    // semaphore is closed and its names unlinked. A task that did not end in time still gets
    // its receivers told.
    if (LinkPtr link = current(h)) {
        link->end_qzm_stream();
        // A task that is still running may still be using the link, so its control loop and ring
        // are left open then.
        if (ended) link->stop_control_loop();
    }
    return ended;
}

// The two lists are taken one after the other, each under its own slot's lock, so they are not a
// single snapshot. A handle without a link adds no rows.
core::CommandResult get_receivers(core::AppState& app, core::Host&) {
    auto program = published(app.qzm_program);
    auto audio = published(app.qzm_audio);
    return core::CommandResult::json(receiver_rows_json(program, audio));
}

}  // namespace ruze::qzm_sender
