// The ffmpeg tool as a child whose standard output we read: the fallback and seek roads of the
// audio decoders. Arguments go as a vector, never through a shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ruze::playback {

// "ffmpeg" beside the running executable when an executable file of that name is there, else the
// bare name, which the search path resolves.
std::string ffmpeg_tool_path();

class FfmpegPipe {
public:
    FfmpegPipe() = default;
    FfmpegPipe(const FfmpegPipe&) = delete;
    FfmpegPipe& operator=(const FfmpegPipe&) = delete;
    // Kills a child that still runs and reaps it.
    ~FfmpegPipe();

    // Starts program with args; standard input and error on /dev/null, standard output a pipe.
    // Empty on success, else the system's error text.
    std::string start(const std::string& program, const std::vector<std::string>& args);

    enum class ReadEnd { Full, Eof, Failed };
    // Reads until `size` bytes are in, the output ends or a read fails; the count read.
    std::size_t read_full(std::uint8_t* buf, std::size_t size, ReadEnd& end);

    // Reads everything to the end of the output (a read failure ends it too).
    std::string read_all();

    // SIGKILL to a child that still runs (a failure is ignored).
    void terminate();
    // Waits for the child to exit; its status is not looked at.
    void wait();

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace ruze::playback
