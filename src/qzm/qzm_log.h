#pragma once
// Log output of the link library. The library stands on its own, so the
// application plugs its logger in here; without one, lines go to stderr.
#include <functional>
#include <string>

namespace ruze::qzm {

enum class QzmLogLevel { Error, Warn, Info };

using QzmLogSink = std::function<void(QzmLogLevel, const char* target, const std::string& text)>;

// Replaces the sink for every sender of the process; an empty function restores stderr.
void set_qzm_log_sink(QzmLogSink sink);

// Target of every log line of the library.
inline constexpr const char* kQzmLogTarget = "dorv_qzm";

void qzm_log(QzmLogLevel level, const std::string& text);

}  // namespace ruze::qzm
