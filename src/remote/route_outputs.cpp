/*
 * Passes the routes' play, stop and pause orders to the live outputs and reduces each result to an
 * optional refusal text. The preview calls go to the player, or wrap the preview frame handler's
 * reply as an HTTP response.
 */
#include "remote/route_outputs.h"


namespace ruze::remote {

namespace {
std::optional<std::string> refusal(const core::CommandResult& r) {
    // A success has no text to hand on, so nullopt means that nothing was refused.
    if (r.ok) return std::nullopt;
    return r.text;
}

live::Outputs outputs(const ApiState& api) {
    // on_air goes in as a raw pointer, so api must keep its object alive during the call.
    return live::Outputs{api.ndi, api.qzm_program, api.qzm_audio, api.on_air.get()};
}
}  // namespace

std::optional<std::string> queue_play(const ApiState& api, const ApiPlayRequest& req) {
    return refusal(live::queue_play(outputs(api), req));
}

std::optional<std::string> queue_stop(const ApiState& api) { return refusal(live::queue_stop(outputs(api))); }

std::optional<std::string> queue_pause(const ApiState& api) { return refusal(live::queue_pause(outputs(api))); }

// libmpv's failures are dropped: the routes answer success whatever the player did.
void resume_preview(const ApiState& api) {
    if (api.preview_player) (void)api.preview_player->resume();
}

void rewind_preview(const ApiState& api) {
    if (api.preview_player) (void)api.preview_player->rewind();
}

HttpResponse preview_frame_response(const ApiState& api) {
    playback::PreviewReply reply = playback::preview_frame_handler(api.preview_frame.get());
    HttpResponse r;
    r.status = reply.status;
    r.add_header("content-type", reply.content_type);
    r.body.assign(reply.body.begin(), reply.body.end());
    return r;
}

}  // namespace ruze::remote
