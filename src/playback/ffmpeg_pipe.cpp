/*
 * Runs a child program and hands its standard output to the caller through a pipe. start stores
 * the pid and the read end, the read functions drain that end, and terminate followed by wait
 * takes both down. A value of -1 in either field means there is nothing to close or reap, so both
 * can be called again.
 */
#include "playback/ffmpeg_pipe.h"

#include "platform/child_process.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ruze::playback {

std::string ffmpeg_tool_path() {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the count it returns.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<std::size_t>(n));
        auto slash = exe.rfind('/');
        if (slash != std::string::npos) {
            std::string candidate = exe.substr(0, slash + 1) + "ffmpeg";
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
    }
    return "ffmpeg";
}

FfmpegPipe::~FfmpegPipe() {
    // The kill comes first: wait alone would block for as long as the child kept running.
    terminate();
    wait();
}

std::string FfmpegPipe::start(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::strerror(errno);
    pid_t pid = -1;
    // Standard error goes to /dev/null; the child is killed with the application.
    int rc = platform::spawn_child(platform::ChildSpec{program, args, fds[1], -1}, pid);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::strerror(rc);
    }
    pid_ = pid;
    fd_ = fds[0];
    return {};
}

std::size_t FfmpegPipe::read_full(std::uint8_t* buf, std::size_t size, ReadEnd& end) {
    std::size_t got = 0;
    end = ReadEnd::Full;
    while (got < size) {
        if (fd_ < 0) {
            end = ReadEnd::Failed;
            return got;
        }
        // A pipe hands over what it has, often less than asked, hence the loop; an interrupted
        // read is simply tried again.
        ssize_t n = ::read(fd_, buf + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            end = ReadEnd::Eof;
            return got;
        } else if (errno != EINTR) {
            end = ReadEnd::Failed;
            return got;
        }
    }
    return got;
}

std::string FfmpegPipe::read_all() {
    std::string out;
    std::uint8_t buf[65536];
    ReadEnd end = ReadEnd::Full;
    while (end == ReadEnd::Full) {
        std::size_t n = read_full(buf, sizeof buf, end);
        // Appended before the end is tested, so the last short piece counts: 100000 bytes arrive
        // as 65536 (Full) and 34464 (Eof).
        out.append(reinterpret_cast<const char*>(buf), n);
    }
    return out;
}

void FfmpegPipe::terminate() {
    if (pid_ > 0) platform::kill_child_group(pid_);
}

void FfmpegPipe::wait() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (pid_ > 0) {
        platform::reap_child(pid_);
        pid_ = -1;
    }
}

}  // namespace ruze::playback
