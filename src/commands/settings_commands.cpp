#include "commands/settings_commands.h"

#include "model/serialize.h"
#include "core/exit_flags.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::commands {

namespace {

bool same_link(const core::QzmReconfig& a, const core::QzmReconfig& b) {
    return a.codec == b.codec && a.bitrate_kbps == b.bitrate_kbps && a.gop_size == b.gop_size && a.fec_n == b.fec_n;
}

}  // namespace

core::QzmReconfig link_parameters(const model::Settings& s) {
    core::QzmReconfig r;
    r.codec = s.qzm_video_codec == "h264" ? 1 : s.qzm_video_codec == "h265" ? 2 : 0;
    r.bitrate_kbps = s.qzm_bitrate_kbps;
    r.gop_size = s.qzm_gop_size;
    r.fec_n = s.qzm_fec_n;
    return r;
}

std::optional<std::string> settings_refusal(const model::Settings& s) {
    // The encoders and the frame layout need even, non-zero sizes; a zero rate or GOP stalls the
    // encoder; port 0 would bind a random port at the next start.
    auto size = [](const char* key, std::uint32_t v) -> std::optional<std::string> {
        if (v == 0 || v % 2 != 0)
            return std::string("invalid settings: ") + key + " must be an even number above 0, not " +
                   std::to_string(v);
        return std::nullopt;
    };
    if (auto e = size("output_width", s.output_width)) return e;
    if (auto e = size("output_height", s.output_height)) return e;
    if (s.qzm_bitrate_kbps == 0) return std::string("invalid settings: qzm_bitrate_kbps must be above 0");
    if (s.qzm_gop_size == 0) return std::string("invalid settings: qzm_gop_size must be above 0");
    if (s.api_port == 0) return std::string("invalid settings: api_port must be above 0");
    return std::nullopt;
}

core::CommandResult get_settings(core::AppState& app) {
    model::Settings answer;
    bool stored = false;
    {
        std::lock_guard lib(app.library->mutex);
        model::State& state = app.library->state;
        if (!state.settings) {
            std::lock_guard set(app.live_settings->mutex);
            state.settings = app.live_settings->value;
            stored = true;
        }
        answer = *state.settings;
    }
    if (stored) {
        // A failed save keeps the stored record; the next call answers it without saving.
        platform::Status saved = core::save_library(*app.library);
        if (!saved) return core::CommandResult::error(saved.error().message);
    }
    return core::CommandResult::json(model::serialize_settings(answer));
}

core::CommandResult update_settings(core::AppState& app, const model::Settings& settings) {
    if (auto refusal = settings_refusal(settings)) return core::CommandResult::error(*refusal);

    bool link_changed = false;
    {
        std::lock_guard set(app.live_settings->mutex);
        model::Settings& live = app.live_settings->value;
        const core::QzmReconfig before = link_parameters(live);
        const std::uint16_t running_port = live.api_port;  // the server keeps its port until restart
        live = settings;
        live.api_port = running_port;
        link_changed = !same_link(before, link_parameters(live));
    }
    core::exit_warning.store(settings.warn_jobs_at_exit);

    {
        std::lock_guard lib(app.library->mutex);
        app.library->state.settings = settings;
    }
    platform::Status saved = core::save_library(*app.library);

    // Rebuilding the sender stops the clip on the link output, so only a change of its own
    // parameters asks for it. The live record already holds them even when the save failed, so
    // the sender follows it then too; otherwise a later save would find nothing changed.
    if (link_changed) {
        std::lock_guard set(app.live_settings->mutex);
        const core::QzmReconfig request = link_parameters(app.live_settings->value);
        if (const auto& slot = app.qzm_program.pending_reconfig) {
            std::lock_guard pending(slot->mutex);
            slot->value = request;  // replaces a request the sender has not taken yet
        }
    }
    // Sent outside the settings lock: the send waits while the sender's queue is full.
    if (link_changed) {
        using qzm_sender::QzmCommand;
        qzm_sender::send_qzm_command(app.qzm_program, QzmCommand{QzmCommand::Reconfigure{}});
    }

    if (!saved) return core::CommandResult::error(saved.error().message);
    return core::CommandResult::null();
}

}  // namespace ruze::commands
