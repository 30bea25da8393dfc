/*
 * Looks for a command-line tool in the folder of a given executable and, for the lookup that may
 * answer none, in the folders of a PATH string too. Both lookups join a folder and the tool's name
 * and accept the first candidate that is a regular file this process may execute. No result is
 * kept, so each call asks the file system again.
 */
#include "core/tools.h"

#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace ruze::core {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path without a slash gives an empty string, on which the callers skip the look beside the
// executable. "/ruze" gives "/", and "/opt/bin/ruze" gives "/opt/bin".
std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

std::string current_exe_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating null, so the length must come from its return value.
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string tool_path_beside(const std::string& exe_path, const std::string& tool) {
    std::string dir = dir_of(exe_path);
    if (!dir.empty()) {
        std::string candidate = join(dir, tool);
        if (is_executable_file(candidate)) return candidate;
    }
    return tool;
}

std::optional<std::string> find_tool_in(const std::string& exe_path, const char* path_env, const std::string& tool) {
    std::string dir = dir_of(exe_path);
    if (!dir.empty()) {
        std::string candidate = join(dir, tool);
        if (is_executable_file(candidate)) return candidate;
    }
    if (!path_env) return std::nullopt;
    std::string_view rest(path_env);
    while (true) {
        auto colon = rest.find(':');
        // With no colon left this takes the whole remainder, so the last folder is tried before
        // the loop ends: "/a::/b" gives "/a", an empty entry and "/b".
        std::string_view entry = rest.substr(0, colon);
        // An empty entry would mean the working folder: not a place we take tools from.
        if (!entry.empty()) {
            std::string candidate = join(std::string(entry), tool);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string tool_path_beside_exe(const std::string& tool) { return tool_path_beside(current_exe_path(), tool); }

std::optional<std::string> find_tool(const std::string& tool) {
    return find_tool_in(current_exe_path(), ::getenv("PATH"), tool);
}

}  // namespace ruze::core
