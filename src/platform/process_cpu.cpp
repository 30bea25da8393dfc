#include "platform/process_cpu.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace ruze::platform {
namespace {

// The fields of /proc/PID/stat after the command name: pgrp is the 5th field of the line,
// utime, stime, cutime and cstime the 14th to 17th.
struct StatFields {
    long pgrp = -1;
    std::uint64_t ticks = 0;
};

bool read_stat(const char* pid_name, StatFields& out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: the fields start after its last ')'.
    char* p = std::strrchr(buf, ')');
    if (!p) return false;
    ++p;
    // Field 3 (the state) is the first after the name.
    for (int field = 3; field <= 17; ++field) {
        while (*p == ' ') ++p;
        if (!*p) return false;
        char* end = nullptr;
        if (field == 5) out.pgrp = std::strtol(p, &end, 10);
        else if (field >= 14) out.ticks += std::strtoull(p, &end, 10);
        if (!end) {
            end = p;
            while (*end && *end != ' ') ++end;
        }
        p = end;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> group_cpu_ticks(pid_t pgid) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::uint64_t total = 0;
    bool any = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        StatFields f;
        if (!read_stat(e->d_name, f) || f.pgrp != pgid) continue;
        total += f.ticks;
        any = true;
    }
    ::closedir(proc);
    if (!any) return std::nullopt;
    return total;
}

}  // namespace ruze::platform
