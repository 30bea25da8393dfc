// The steps the whole-clip decoder and the streaming decoder share: read a file's first track as
// two float channels, and convert them to 48 kHz in fixed blocks of 4,096 frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "playback/av_decode.h"

namespace ruze::playback {

constexpr std::size_t kResampleBlockFrames = 4096;

// The container's first track, decoded block by block to its first two channels (a mono block
// feeds both); further channels are dropped, nothing is mixed down.
class AudioTrackReader {
public:
    // Errors: "open {}: {}", "probe {}: {}", "no audio track in {}", "decoder for {}: {}".
    // Reading stops early once `cancel` (when given) is set.
    static platform::Result<std::unique_ptr<AudioTrackReader>> open(const std::string& path,
                                                          const std::atomic<bool>* cancel = nullptr);

    // The track's declared rate, or 44,100 when it declares none.
    int source_rate() const { return source_rate_; }
    // Frames the container says the track lasts, 0 when it does not say.
    std::size_t expected_frames() const { return expected_frames_; }
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

    // Decodes on to the next decoded block and appends its frames to left and right. False once
    // reading ends (end of file or a read error, alike; or cancelled); a packet that fails to
    // decode is skipped.
    bool next(std::vector<float>& left, std::vector<float>& right);
    // The same, appending the frames interleaved (left, right).
    bool next_interleaved(std::vector<float>& out);

private:
    AudioTrackReader() = default;
    const AVFrame* decode_next();
    FormatPtr fmt_;
    CodecPtr dec_;
    int stream_ = 0;
    int source_rate_ = 44100;
    std::size_t expected_frames_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
    PacketPtr pkt_;
    FramePtr frame_;
    bool draining_ = false;
    bool done_ = false;
};

// Sample-rate conversion to 48 kHz with a long windowed-sinc filter (256 taps, 256 phases, linear
// interpolation between them, cutoff 0.95 of the lower Nyquist frequency, Blackman-Nuttall
// window) at a fixed ratio. Input goes in blocks of 4,096 frames per channel, a short last block
// filled with zeros. The output is aligned with the input (no start-up delay); flush() gives the
// filter's tail, so a clip of F frames yields ceil(F / 4096) * 4096 * 48000 / rate frames in all.
class BlockResampler {
public:
    // Error "resampler init: {}".
    static platform::Result<std::unique_ptr<BlockResampler>> create(int source_rate);

    // Converts `frames` (at most 4,096) of each channel, zero-filled to 4,096, and appends the
    // interleaved output. Error "resample: {}".
    platform::Status convert(const float* left, const float* right, std::size_t frames, std::vector<float>& out);
    // Appends what the filter still holds.
    platform::Status flush(std::vector<float>& out);

    double ratio() const { return ratio_; }

private:
    BlockResampler() = default;
    platform::Status run(const std::uint8_t** in, int in_frames, std::vector<float>& out);
    SwrPtr swr_;
    double ratio_ = 1.0;
    std::vector<float> pad_left_, pad_right_;
};

}  // namespace ruze::playback
