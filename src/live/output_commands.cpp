#include "live/output_commands.h"

#include <chrono>
#include <shared_mutex>
#include <thread>

#include <sys/stat.h>

#include "core/clip_markers.h"
#include "core/on_air.h"
#include "core/titler_state.h"
#include "output/ndi_command.h"
#include "output/ndi_frames.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::live {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kRefireWindow = std::chrono::milliseconds(300);
constexpr double kTitlerMinDuration = 30.0;

// What the fire command reads of a clip, copied under the library's read lock.
struct FireItem {
    std::string name;
    bool audio = false;
    std::optional<std::string> local_path;
    std::optional<std::string> proxy_path;
    std::optional<double> duration_secs;
    std::optional<double> in_marker_secs;
    std::optional<double> out_marker_secs;
    std::optional<std::int32_t> fps_num;
    std::optional<std::int32_t> fps_den;
    double volume_scale = 1.0;
    core::CallOrder volume_order = 0;  // the call that stored volume_scale
    bool loop_mode = false;
};

// Readers share the lock: the lookup waits only for an edit under way, never for a save or the
// page's reload.
std::optional<FireItem> find_fire_item(core::AppState& app, const std::string& id) {
    std::shared_lock lock(app.library->mutex);
    for (const model::MediaItem& m : app.library->state.media) {
        if (m.id != id) continue;
        return FireItem{m.name,
                        m.kind == model::MediaKind::LocalAudio,
                        m.local_path,
                        m.proxy_path,
                        m.duration_secs,
                        m.in_marker_secs,
                        m.out_marker_secs,
                        m.fps_num,
                        m.fps_den,
                        m.volume_scale,
                        core::applied_order(*app.library, id, core::ClipField::Volume),
                        m.loop_mode};
    }
    return std::nullopt;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A repeat of a fire that passed less than 300 ms ago is dropped; a fire that passes stores
// its instant under the same hold of the lock, so of two racing fires at most one passes.
bool passes_refire_test(core::AppState& app, const std::string& id) {
    const auto now = SteadyClock::now();
    std::lock_guard lock(app.refire_throttle.mutex);
    auto& table = app.refire_throttle.value;
    auto it = table.find(id);
    if (it != table.end()) {
        const auto elapsed = now > it->second ? now - it->second : SteadyClock::duration::zero();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) < kRefireWindow) return false;
    }
    table[id] = now;
    return true;
}

// `taken` runs when an output took the order (the record of what is on air follows it).
template <class Taken>
core::CommandResult hold_or_stop(core::AppState& app, output::NdiCommand ndi, qzm_sender::QzmCommand qzm, Taken taken) {
    const bool ndi_back = output::send_ndi_command(app.ndi, std::move(ndi)).has_value();
    // Only the program stream: clips mixed into the audio-only stream play on.
    const bool link_back = qzm_sender::send_qzm_command(app.qzm_program, std::move(qzm)).has_value();
    if (app.on_air && (!ndi_back || !link_back)) taken(*app.on_air);
    core::end_titler_feed(app);
    return output::refused_or_null(output::ndi_order_refused(app.ndi, ndi_back),
                           qzm_sender::qzm_order_refused(app.qzm_program, link_back));
}

}  // namespace

core::CommandResult play_to_ndi(core::AppState& app, core::Host& host, const std::string& id,
                                std::optional<double> start_secs, std::optional<bool> force) {
    auto found = find_fire_item(app, id);
    if (!found) return core::CommandResult::error("media not found");
    const FireItem& item = *found;

    const double duration = item.duration_secs.value_or(0.0);
    const double threshold = item.audio ? 20.0 : 5.0;
    if (duration >= threshold && !force.value_or(false) && !passes_refire_test(app, id))
        return core::CommandResult::null();

    std::string path;
    if (item.proxy_path && file_exists(*item.proxy_path))
        path = *item.proxy_path;
    else if (item.local_path)
        path = *item.local_path;
    else
        return core::CommandResult::error("no local file for this media item");

    const double in_point = item.in_marker_secs.value_or(0.0);
    const double start = start_secs.value_or(in_point);
    const std::optional<double> end = item.out_marker_secs;
    std::optional<output::FrameRate> rate;
    if (item.fps_num && item.fps_den) rate = output::FrameRate{*item.fps_num, *item.fps_den};

    // The stored volume, unless a volume call sent later than the one that stored it has set the
    // table already (its value is on its way into the library).
    if (app.clip_volumes) core::set_live_volume(*app.clip_volumes, id, item.volume_scale, item.volume_order);

    // Both outputs play such a clip to its file's end (ndi_play, qzm_play); one notice says so.
    core::notice_crossed_markers(host, item.name, item.in_marker_secs, item.out_marker_secs);
    const bool ndi_back = output::ndi_play(app.ndi, end, path, id, start, in_point, rate, item.audio, item.loop_mode);
    bool link_back;
    bool link_refused;
    if (item.audio) {
        link_back = qzm_sender::qzm_mix_clip(app.qzm_audio, end, path, id, start, in_point, item.loop_mode);
        link_refused = qzm_sender::qzm_order_refused(app.qzm_audio, link_back);
    } else {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> qzm_rate;
        if (rate) qzm_rate = {static_cast<std::uint32_t>(rate->first), static_cast<std::uint32_t>(rate->second)};
        link_back =
            qzm_sender::qzm_play(app.qzm_program, end, path, id, start, in_point, qzm_rate, false, item.loop_mode);
        link_refused = qzm_sender::qzm_order_refused(app.qzm_program, link_back);
    }
    const bool ndi_refused = output::ndi_order_refused(app.ndi, ndi_back);
    // On air once an output took it; a fire that none took leaves the record as it was.
    if (app.on_air && (!ndi_back || !link_back)) {
        const core::OnAir::Play play{id, start, in_point, core::playable_end(end, in_point), item.duration_secs,
                                     item.loop_mode};
        if (item.audio)
            app.on_air->mix(play);
        else
            app.on_air->play_video(play);
    }

    if (duration > kTitlerMinDuration) {
        if (auto url = core::titler_url(app)) {
            if (app.titler_clip) {
                std::lock_guard lock(app.titler_clip->mutex);
                app.titler_clip->value = id;
            }
            core::TitlerFeed feed;
            feed.generation = core::next_play_generation(app);
            feed.titler_url = *url;
            feed.sender_id = core::titler_sender(app);
            feed.title = item.name;
            feed.started = SteadyClock::now();
            feed.play_generation = app.play_generation;
            feed.start_secs = start;
            feed.duration_secs = duration;
            feed.remaining_secs = core::playable_end(end, in_point).value_or(duration) - start;
            core::integrations()->start_titler_feed(std::move(feed));
        }
    }
    return output::refused_or_null(ndi_refused, link_refused);
}

core::CommandResult pause_ndi(core::AppState& app, core::Host&) {
    return hold_or_stop(app, output::NdiCommand{output::NdiCommand::Pause{}},
                        qzm_sender::QzmCommand{qzm_sender::QzmCommand::Pause{}},
                        [](core::OnAir& air) { air.pause_video(); });
}

core::CommandResult stop_video(core::AppState& app, core::Host&) {
    return hold_or_stop(app, output::NdiCommand{output::NdiCommand::Stop{}},
                        qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}},
                        [](core::OnAir& air) { air.stop_video(); });
}

core::CommandResult set_ndi_end(core::AppState& app, core::Host&, const std::string& id,
                                std::optional<double> end_secs) {
    auto found = find_fire_item(app, id);
    if (!found) return core::CommandResult::error("media not found");
    // A live end that is not after the clip's in marker would cut it at once: it plays to its end.
    end_secs = core::playable_end(end_secs, found->in_marker_secs.value_or(0.0));
    const bool ndi_back = output::send_ndi_command(app.ndi,
            output::NdiCommand{output::NdiCommand::SetEnd{end_secs}}).has_value();
    const core::QzmHandle& link = found->audio ? app.qzm_audio : app.qzm_program;
    const bool link_back =
        qzm_sender::send_qzm_command(link, qzm_sender::QzmCommand{qzm_sender::QzmCommand::SetEnd{end_secs}})
            .has_value();
    if (app.on_air && !found->audio && (!ndi_back || !link_back)) app.on_air->set_video_end(id, end_secs);
    return output::refused_or_null(output::ndi_order_refused(app.ndi, ndi_back),
                                   qzm_sender::qzm_order_refused(link, link_back));
}

}  // namespace ruze::live
