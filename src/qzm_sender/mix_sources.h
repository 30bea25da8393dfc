// Where the audio sender's clips come from: whole decoded clips from the task's cache, or
// samples streamed from a decoding thread while the cache has not got the clip yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ruze::qzm_sender {

using DecodedClip = std::shared_ptr<const std::vector<float>>;  // interleaved stereo 48 kHz

// The receiving end of one stream thread: a bounded ring that the thread fills ahead of the
// mixer, which takes only what one block needs.
class SampleStream {
public:
    virtual ~SampleStream() = default;
    // Moves up to n ready floats into `out` (null: they are dropped), in order, without waiting;
    // answers how many.
    virtual std::size_t take(float* out, std::size_t n) = 0;
    // True once the thread has finished and everything it sent has been taken.
    virtual bool finished() const = 0;
};

class MixSources {
public:
    virtual ~MixSources() = default;
    // The decoded clip when the whole file is already cached; never decodes.
    virtual DecodedClip cached(const std::string& path) = 0;
    // Starts a stream thread from float index `start` for `duration_secs` (or to the end of the
    // file) that also arranges the complete decode into the cache, where `cached` finds it
    // while the stream still plays. The thread keeps at most `capacity` decoded blocks ready.
    virtual std::unique_ptr<SampleStream> stream(const std::string& path, std::uint64_t start,
                                                 std::optional<double> duration_secs, std::size_t capacity) = 0;
};

// Seconds to an index into interleaved stereo samples: seconds x 48,000 as an unsigned count
// (negative and NaN give 0, beyond the range its maximum), doubled.
std::uint64_t sample_index(double secs);
// An unsigned count from a double, saturating the same way.
std::uint64_t saturating_count(double v);

}  // namespace ruze::qzm_sender

namespace ruze::playback {
class AudioCache;
}

namespace ruze::qzm_sender {

// The task's decoded-audio cache. A clip that is not cached yet streams through the streaming
// decoder from its first block, while a background decode of the whole file fills the cache for
// the rest of this play and for the next fire.
std::unique_ptr<MixSources> cache_sources(std::shared_ptr<playback::AudioCache> cache);

}  // namespace ruze::qzm_sender
