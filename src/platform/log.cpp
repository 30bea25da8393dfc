/*
 * Appends time-stamped records to one process-wide descriptor. A record is filtered and formatted
 * without the lock, then written under g_mutex, which open_file also takes to swap the descriptor.
 * While the descriptor is -1, records are dropped.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace ruze::platform::log {
namespace {

std::mutex g_mutex;
int g_fd = -1;
// Records above this level are dropped before formatting.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

const char* level_word(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

}  // namespace

std::string open_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Returning before the old descriptor is touched keeps an earlier log in use when a new one
    // can't be opened.
    if (fd < 0) return std::strerror(errno);
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
    return {};
}

bool is_open() {
    std::lock_guard lock(g_mutex);
    return g_fd >= 0;
}

std::string format_stamp(long long unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void write(Level level, std::string_view message) {
    // Higher numbers are less severe: at Info (3), Warn (2) passes and Debug (4) stops here.
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
    std::string line = format_stamp(static_cast<long long>(std::time(nullptr)));
    line += " [";
    line += level_word(level);
    line += "] ";
    line += message;
    line += '\n';
    std::lock_guard lock(g_mutex);
    if (g_fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    // A write may take only part of the line; the rest follows under the same lock, so records
    // from two threads don't mix.
    while (left > 0) {
        ssize_t n = ::write(g_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a lost record must not stop the caller
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace ruze::platform::log
