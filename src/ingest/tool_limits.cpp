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

}  // namespace ruze::ingest
