#include "remote/route_outputs.h"

namespace ruze::remote {

void queue_play(const ApiState&, const ApiPlayRequest&) {}
void queue_stop(const ApiState&) {}
void queue_pause(const ApiState&) {}
void resume_preview(const ApiState&) {}
void rewind_preview(const ApiState&) {}

HttpResponse preview_frame_response(const ApiState&) {
    HttpResponse r;
    r.status = 404;
    return r;
}

}  // namespace ruze::remote
