#include "remote/route_outputs.h"

#include "output/ndi_command.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::remote {

void queue_play(const ApiState& api, const ApiPlayRequest& req) {
    output::ndi_play(api.ndi, req.end, req.path, req.clip_id, req.start, req.in_point, req.frame_rate, req.audio_only,
                     req.loop);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> rate;
    if (req.frame_rate && req.frame_rate->first > 0 && req.frame_rate->second > 0)
        rate = std::make_pair(static_cast<std::uint32_t>(req.frame_rate->first),
                              static_cast<std::uint32_t>(req.frame_rate->second));
    // An audio clip reaches the audio sender as a play of its own, not as a mix.
    qzm_sender::qzm_play(req.audio_only ? api.qzm_audio : api.qzm_program, req.end, req.path, req.clip_id, req.start,
                         req.in_point, rate, req.audio_only, req.loop);
}

void queue_stop(const ApiState& api) {
    output::send_ndi_command(api.ndi, output::NdiCommand{output::NdiCommand::Stop{}});
    qzm_sender::send_qzm_command(api.qzm_program, qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}});
    qzm_sender::send_qzm_command(api.qzm_audio, qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}});
}

void queue_pause(const ApiState& api) {
    output::send_ndi_command(api.ndi, output::NdiCommand{output::NdiCommand::Pause{}});
    qzm_sender::send_qzm_command(api.qzm_program, qzm_sender::QzmCommand{qzm_sender::QzmCommand::Pause{}});
    qzm_sender::send_qzm_command(api.qzm_audio, qzm_sender::QzmCommand{qzm_sender::QzmCommand::Pause{}});
}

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
