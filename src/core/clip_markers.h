// An out marker at or before the in marker would leave nothing to play: the outputs would end the
// clip at once, in silence. Such a clip plays from its in marker to the end of its file instead,
// on every output, and the fire tells the operator once.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/host.h"

namespace ruze::core {

inline bool markers_crossed(std::optional<double> in_marker, std::optional<double> out_marker) {
    return out_marker && !(*out_marker > in_marker.value_or(0.0));
}

// The end a play is given: none when it is not after the in point.
inline std::optional<double> playable_end(std::optional<double> end, double in_point) {
    return markers_crossed(in_point, end) ? std::nullopt : end;
}

inline std::string crossed_markers_text(std::string_view name, double in_point, double out_marker) {
    char in_text[32], out_text[32];
    std::snprintf(in_text, sizeof in_text, "%.3f", in_point);
    std::snprintf(out_text, sizeof out_text, "%.3f", out_marker);
    return "\"" + std::string(name) + "\": its out marker (" + out_text + " s) is not after its in marker (" + in_text +
           " s), so it plays from the in marker to the end of the file";
}

// One "dorv-notify" warning when the clip's markers cross; nothing otherwise.
inline void notice_crossed_markers(Host& host, std::string_view name, std::optional<double> in_marker,
                                   std::optional<double> out_marker) {
    if (!markers_crossed(in_marker, out_marker)) return;
    emit_notify(host, "Playback", "warning", crossed_markers_text(name, in_marker.value_or(0.0), *out_marker));
}

}  // namespace ruze::core
