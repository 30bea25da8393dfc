#include "output/audio_feeder.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ruze::output {

namespace {
constexpr std::size_t kChunkBytes = kChunkSamples * sizeof(float);  // 12,800
}

AudioFeeder::AudioFeeder(int pipe_fd)
    : chunks_(std::make_shared<core::BoundedChannel<AudioChunk>>(2)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this, pipe_fd] { run(pipe_fd); }) {}

// Dropping the feeder (a clip's end, on the output's pacing thread) waits only for the reader to
// see the signal, never for a slice of its wait on the pipe.
AudioFeeder::~AudioFeeder() {
    stop_ = true;
    chunks_->close();
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
}

void AudioFeeder::run(int fd) {
    std::vector<unsigned char> buf(kChunkBytes, 0);
    for (;;) {
        std::size_t have = 0;
        while (have < kChunkBytes) {
            if (stop_) goto done;
            // Waits on the pipe and the wake-up together (and in slices besides), so that dropping
            // the feeder never waits on a pipe that a still-running process keeps open.
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            int pr = ::poll(p, wake_ >= 0 ? 2 : 1, 50);
            if (pr < 0 && errno != EINTR) goto done;
            if (pr <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fd, buf.data() + have, kChunkBytes - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) goto done;  // end of stream: a partial last chunk is dropped
            have += static_cast<std::size_t>(n);
        }
        AudioChunk chunk(kChunkSamples);
        std::memcpy(chunk.data(), buf.data(), kChunkBytes);  // little-endian floats on this platform
        if (chunks_->send(std::move(chunk))) goto done;       // handed back: the consumer is gone
    }
done:
    ::close(fd);
    finished_ = true;
    chunks_->close();
}

}  // namespace ruze::output
