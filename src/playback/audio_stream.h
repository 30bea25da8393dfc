// The streaming audio decoder: one clip's sound from a start position as blocks on a channel
// while it decodes, so that a link sender can start a clip's sound at once. Behind its first
// block it starts a background decode of the whole clip at full speed, which fills the cache.
//
// Three roads: starts later than 1 s into the clip seek with the ffmpeg tool (100 ms blocks);
// earlier starts decode in process from the beginning (one block per 4,096 input frames, the
// part before the start not sent), with the same steps as the whole-clip decode, so that the
// cached clip holds exactly the samples streamed; when the in-process road fails, the tool
// decodes from the beginning instead and caches what it decoded. Every stream ends with the end
// marker, after which the channel is closed. A consumer that closes the channel stops the stream
// at its next send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "platform/result.h"
#include "playback/audio_cache.h"

namespace ruze::playback {

// A block of interleaved stereo float at 48 kHz, or the end marker.
struct AudioStreamItem {
    std::vector<float> block;
    bool end = false;
};

using AudioStreamChannel = core::BoundedChannel<AudioStreamItem>;

// Cancelled: the in-process road stopped because the receiver went away (or the cache's owner
// stops its decodes); nothing more is tried.
enum class AudioRoad { Seek, InProcess, Tool, Cancelled };

// Runs one stream to its end on the calling thread. `start` indexes the clip's interleaved
// samples (two per frame: seconds = start / 96,000); `length` (seconds) bounds only the seek road.
// Answers the road that delivered the stream (Tool after a failed in-process road).
AudioRoad stream_audio(const std::string& path, std::shared_ptr<AudioCache> cache,
                       std::shared_ptr<AudioStreamChannel> sender, std::uint64_t start,
                       std::optional<double> length);

// The entry of the thread a link sender starts per stream:
// std::thread(audio_stream_thread_main, path, cache, sender, start, length).detach().
void audio_stream_thread_main(std::string path, std::shared_ptr<AudioCache> cache,
                              std::shared_ptr<AudioStreamChannel> sender, std::uint64_t start,
                              std::optional<double> length);

class BlockResampler;

// The in-process road's step for one group of input frames: converts it (when a converter is
// given; `last` also drains the converter), counts the output in `produced` (samples from the
// clip's beginning) and sends the part from `start` on. Errors "resample: {}", "receiver
// dropped".
platform::Status resample_and_send(const float* left, const float* right, std::size_t frames, BlockResampler* converter,
                         bool last, std::uint64_t& produced, AudioStreamChannel& sender, std::uint64_t start);

}  // namespace ruze::playback
