/*
 * Holds one process-wide set of tool limits behind a mutex, read and replaced as whole copies; a
 * run's limits pair the caller's no-progress time with the quick or long bound then in force.
 */
#include "ingest/tool_limits.h"

#include <mutex>

namespace ruze::ingest {
namespace {
std::mutex g_mutex;
ToolLimits g_limits;
}  // namespace

ToolLimits tool_limits() {
    std::lock_guard lock(g_mutex);
    return g_limits;
}

void set_tool_limits(const ToolLimits& limits) {
    std::lock_guard lock(g_mutex);
    g_limits = limits;
}

core::RunLimits quick_run(std::chrono::milliseconds no_progress) {
    return core::RunLimits{tool_limits().quick_bound, no_progress};
}

core::RunLimits long_run(std::chrono::milliseconds no_progress) {
    return core::RunLimits{tool_limits().long_bound, no_progress};
}

}  // namespace ruze::ingest
