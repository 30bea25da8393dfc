/*
 * Carries sound over from one push to the next until whole chunks can be cut, and leaves the short
 * tail for finish to pad.
 */
#include "qzm_sender/audio_feeder.h"

#include <algorithm>

namespace ruze::qzm_sender {

std::vector<AudioChunk> ChunkAccumulator::push(std::span<const float> piece) {
    acc_.insert(acc_.end(), piece.begin(), piece.end());
    std::vector<AudioChunk> out;
    std::size_t taken = 0;
    // With 1,000 floats kept, a piece of 6,000 gives two chunks and leaves 600.
    while (acc_.size() - taken >= kChunkFloats) {
        out.emplace_back(acc_.begin() + std::ptrdiff_t(taken), acc_.begin() + std::ptrdiff_t(taken + kChunkFloats));
        taken += kChunkFloats;
    }
    // The accumulator keeps less than one chunk, so this move is short.
    if (taken) acc_.erase(acc_.begin(), acc_.begin() + std::ptrdiff_t(taken));
    return out;
}

std::optional<AudioChunk> ChunkAccumulator::finish() {
    if (acc_.empty()) return std::nullopt;
    AudioChunk last = std::move(acc_);
    acc_.clear();
    last.resize(kChunkFloats, 0.0f);
    return last;
}

}  // namespace ruze::qzm_sender
