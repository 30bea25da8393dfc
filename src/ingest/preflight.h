// What the machine can do: the start-up check of tools, link codec and NDI runtime.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/events.h"

namespace ruze::ingest {

// Whether the program starts with the one argument and exits with status 0 within the time limit
// (a hung tool is killed and counts as not runnable).
bool check_tool_runs(const std::string& program, const std::string& arg, std::chrono::milliseconds limit);

// The NDI runtime library's path, looked up as the NDI output loads it: the folder named by
// NDI_RUNTIME_DIR_V6 (or _V5) when it holds the library, else the library name on the loader path.
std::optional<std::string> ndi_runtime_path();

// One "Setup" notice per problem found, in check order; updates and saves ndi_missing_warned.
std::vector<core::OperatorNotice> preflight_check(core::AppState& app,
                                                   std::chrono::milliseconds tool_limit = std::chrono::seconds(10));

}  // namespace ruze::ingest
