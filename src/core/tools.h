// Finding the command-line tools: beside our own executable first, then on the search path.
#pragma once

#include <optional>
#include <string>

namespace ruze::core {

// The tool's path beside the running executable when that is an executable regular file, else
// the bare name, which the process launcher resolves through PATH.
std::string tool_path_beside_exe(const std::string& tool);

// Like tool_path_beside_exe, but never a bare name: the first executable regular file beside the
// executable or in a PATH folder, or none.
std::optional<std::string> find_tool(const std::string& tool);

// The same two lookups with the executable's path and PATH given, so they can be tested.
std::string tool_path_beside(const std::string& exe_path, const std::string& tool);
std::optional<std::string> find_tool_in(const std::string& exe_path, const char* path_env, const std::string& tool);

// The running executable's path (/proc/self/exe), empty when unknown.
std::string current_exe_path();

// Child processes of a windowed program get no console here; kept so the call sites read the
// same on every platform. Does nothing.
inline void hide_child_console(int /*pid*/) {}

}  // namespace ruze::core
