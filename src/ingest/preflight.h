// What the machine can do: the start-up check of tools, link codec and NDI runtime.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/process.h"
#include "core/events.h"

namespace ruze::ingest {

// What a tool's version run told: it ran and exited with status 0; it is not there, could not
// start or failed; or it started and did not answer within its limits (it is there, the machine
// is slow).
enum class ToolCheck { Runs, NotRunnable, Slow };

struct ToolCheckRun {
    ToolCheck answer = ToolCheck::NotRunnable;
    std::string limit_text;  // with Slow: which limit it reached
};

// Runs the program with the one argument, judged by its progress like every tool run.
ToolCheckRun check_tool_runs(const std::string& program, const std::string& arg, const core::RunLimits& limits);

// The NDI runtime library's path, looked up as the NDI output loads it: the folder named by
// NDI_RUNTIME_DIR_V6 (or _V5) when it holds the library, else the library name on the loader path.
std::optional<std::string> ndi_runtime_path();

// One "Setup" notice per problem found, in check order; updates and saves ndi_missing_warned. A
// tool that is there but slow to answer is a warning that says so, never a missing tool.
std::vector<core::OperatorNotice> preflight_check(core::AppState& app);

}  // namespace ruze::ingest
