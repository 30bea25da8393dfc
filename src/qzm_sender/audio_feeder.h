// Between a clip's decode thread, whose sound arrives in pieces of any length, and the clip
// player, which sends exactly 33.3 ms at a time: re-cuts the pieces into chunks of 3,200 floats
// (1,600 stereo frames at 48 kHz), in order, without dropping a sample.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace ruze::qzm_sender {

inline constexpr std::size_t kChunkFloats = 3200;

using AudioChunk = std::vector<float>;

class ChunkAccumulator {
public:
    // Appends a piece and hands out every whole chunk it completes.
    std::vector<AudioChunk> push(std::span<const float> piece);
    // The rest, zero-padded to a whole chunk; nothing when no sample is left.
    std::optional<AudioChunk> finish();
    std::size_t pending() const { return acc_.size(); }

private:
    std::vector<float> acc_;
};

// run_qzm_audio_feeder over any pair of channels: `recv()` gives the next piece or nothing when
// the input is closed; `send(chunk)` returns false when the reader has gone. Ends when the input
// is exhausted (after the padded last chunk) or at the first failed send.
template <class Recv, class Send>
void run_qzm_audio_feeder(Recv&& recv, Send&& send) {
    ChunkAccumulator acc;
    while (auto piece = recv()) {
        for (auto& chunk : acc.push(*piece))
            if (!send(std::move(chunk))) return;
    }
    if (auto last = acc.finish()) send(std::move(*last));
}

}  // namespace ruze::qzm_sender
