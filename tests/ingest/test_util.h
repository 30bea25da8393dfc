// Helpers shared by the ingest tests: temporary folders and small fake tools.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace ruze::ingest::testing {

inline std::filesystem::path make_temp_dir(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("ruze-" + tag + "-XXXXXX")).string();
    char* p = ::mkdtemp(tmpl.data());
    return p ? std::filesystem::path(p) : std::filesystem::path();
}

inline void write_file(const std::filesystem::path& p, const std::string& text, bool executable = false) {
    std::ofstream(p, std::ios::binary) << text;
    if (executable) ::chmod(p.c_str(), 0755);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls until done() holds; false after the limit, which is only a guard against a hang (a loaded
// machine may take many times as long as an idle one).
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Shell commands that keep the shell on the CPU for `centiseconds` of wall time however fast or
// busy the machine, without starting a process (each look at the clock reads /proc/uptime), so
// that all of it is the shell's own CPU time: a stand-in for a tool that is slow but working.
inline std::string busy_shell(int centiseconds) {
    return "read up _ < /proc/uptime; end=$(( ${up%.*}${up#*.} + " + std::to_string(centiseconds) +
           " )); while :; do read up _ < /proc/uptime; [ \"${up%.*}${up#*.}\" -ge \"$end\" ] && break; done\n";
}

// Puts a folder in front of PATH for the life of the object.
class PathPrefix {
public:
    explicit PathPrefix(const std::filesystem::path& dir, bool replace = false) {
        const char* old = std::getenv("PATH");
        had_ = old != nullptr;
        if (old) old_ = old;
        std::string v = dir.string();
        if (!replace && had_) v += ":" + old_;
        ::setenv("PATH", v.c_str(), 1);
    }
    ~PathPrefix() {
        if (had_) ::setenv("PATH", old_.c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace ruze::ingest::testing
