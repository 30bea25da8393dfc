#include "remote/route_outputs.h"

namespace ruze::remote {

void queue_play(const ApiState&, const ApiPlayRequest&) {}
void queue_stop(const ApiState&) {}
void queue_pause(const ApiState&) {}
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
