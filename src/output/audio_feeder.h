// The audio feeder: turns an ffmpeg pipe of 48 kHz stereo f32le samples into 3,200-sample
// chunks on a channel with room for 2, so the consumer takes what arrived without waiting on
// the pipe. The pipe's back-pressure reaches ffmpeg through the full channel.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/channel.h"
#include "output/ndi_frames.h"

namespace ruze::output {

class AudioFeeder {
public:
    // Takes the read end of the pipe and starts reading at once on a thread of its own.
    explicit AudioFeeder(int pipe_fd);
    // Closes the channel and ends the thread; the pipe is closed with it.
    ~AudioFeeder();
    AudioFeeder(const AudioFeeder&) = delete;
    AudioFeeder& operator=(const AudioFeeder&) = delete;

    core::BoundedChannel<AudioChunk>& chunks() { return *chunks_; }
    // The same channel, for a consumer that may outlive this feeder's owner's reference.
    std::shared_ptr<core::BoundedChannel<AudioChunk>> shared_chunks() const { return chunks_; }
    // True once the stream has ended (end of pipe, a short last chunk, a read error).
    bool finished() const { return finished_.load(); }

private:
    void run(int fd);
    std::shared_ptr<core::BoundedChannel<AudioChunk>> chunks_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> stop_{false};
    int wake_ = -1;  // an eventfd the destructor signals, so the reader's wait ends at once
    std::thread thread_;
};

}  // namespace ruze::output
