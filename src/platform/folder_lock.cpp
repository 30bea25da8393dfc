#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ruze::platform {

FolderLock lock_folder(const std::string& lock_file) {
    FolderLock out;
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        out.error = std::strerror(errno);
        return out;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            // The holder writes its pid right after it took the lock: it may not be there yet.
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            out.holder = n > 0 ? pid_t(std::atol(text)) : 0;
        } else {
            out.error = std::strerror(err);
        }
        ::close(fd);
        return out;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        // The lock holds all the same; only the name of the holder is missing for a second start.
    }
    out.held = true;
    return out;  // fd stays open: the lock lives as long as the process
}

}  // namespace ruze::platform
