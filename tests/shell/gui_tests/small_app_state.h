// The library of a whole-application test that needs none of its own: tiny outputs, no NDI, the
// raw link and an API port that was free.
#pragma once

#include <string>

#include "model/state_store.h"
#include "app_process.h"

namespace ruze::test {

// Writes it as the state file of $LOCALAPPDATA; returns its settings.
inline model::Settings save_small_app_state(const std::string& announce_name) {
    model::State st;
    model::Settings s = model::default_settings();
    s.announce_name = announce_name;
    s.output_width = 64;
    s.output_height = 36;
    s.ndi_enabled = false;
    s.api_port = free_port();
    s.qzm_video_codec = "raw";
    st.settings = s;
    (void)model::save_state(st);
    return s;
}

}  // namespace ruze::test
