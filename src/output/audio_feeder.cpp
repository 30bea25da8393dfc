#include "output/audio_feeder.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace ruze::output {

namespace {
constexpr std::size_t kChunkBytes = kChunkSamples * sizeof(float);  // 12,800
}

AudioFeeder::AudioFeeder(int pipe_fd)
    : chunks_(std::make_shared<core::BoundedChannel<AudioChunk>>(2)), thread_([this, pipe_fd] { run(pipe_fd); }) {}

AudioFeeder::~AudioFeeder() {
    stop_ = true;
    chunks_->close();
    if (thread_.joinable()) thread_.join();
}

void AudioFeeder::run(int fd) {
    std::vector<unsigned char> buf(kChunkBytes, 0);
    for (;;) {
        std::size_t have = 0;
        while (have < kChunkBytes) {
            if (stop_) goto done;
            // Polls in short slices so that dropping the feeder never waits on a pipe that a
            // still-running process keeps open.
            pollfd p{fd, POLLIN, 0};
            int pr = ::poll(&p, 1, 50);
            if (pr < 0 && errno != EINTR) goto done;
            if (pr <= 0) continue;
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
