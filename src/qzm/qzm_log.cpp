/*
 * Routes each log line to the process-wide sink, or to stderr while that sink is empty.
 */
#include "qzm/qzm_log.h"

#include <cstdio>
#include <mutex>

namespace ruze::qzm {
namespace {
std::mutex g_sink_mutex;
QzmLogSink& sink_ref() {
  static QzmLogSink sink;
  return sink;
}
}  // namespace

void set_qzm_log_sink(QzmLogSink sink) {
  std::lock_guard lock(g_sink_mutex);
  sink_ref() = std::move(sink);
}

void qzm_log(QzmLogLevel level, const std::string& text) {
  // The copy is called after the lock is released, so a sink may itself log or replace the sink
  // without deadlock.
  QzmLogSink sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = sink_ref();
  }
  if (sink) {
    sink(level, kQzmLogTarget, text);
    return;
  }
  const char* name = level == QzmLogLevel::Error ? "ERROR" : level == QzmLogLevel::Warn ? "WARN" : "INFO";
  std::fprintf(stderr, "%s %s: %s\n", name, kQzmLogTarget, text.c_str());
}

}  // namespace ruze::qzm
