#include "playback/audio_stream.h"

#include <cstdio>
#include <cstring>

#include "playback/audio_decode.h"
#include "playback/ffmpeg_pipe.h"

namespace ruze::playback {
namespace {

constexpr std::size_t kToolBlockBytes = 38400;  // 9,600 samples: 100 ms

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool send_block(AudioStreamChannel& ch, std::vector<float> block) {
    return !ch.send(AudioStreamItem{std::move(block), false}).has_value();
}

std::vector<float> as_samples(const std::uint8_t* bytes, std::size_t n) {
    std::vector<float> s(n / 4);  // 1 to 3 trailing bytes are dropped
    if (!s.empty()) std::memcpy(s.data(), bytes, s.size() * 4);  // an empty vector's data() may be null
    return s;
}

void seek_road(const std::string& path, const std::shared_ptr<AudioCache>& cache, AudioStreamChannel& sender,
               double start_secs, std::optional<double> length) {
    std::vector<std::string> args{"-accurate_seek", "-ss", fixed_decimals(start_secs, 3), "-i", path, "-vn", "-f", "f32le", "-ar",
                                  "48000", "-ac", "2"};
    if (length) {
        args.push_back("-t");
        args.push_back(fixed_decimals(*length + 0.5, 3));
    }
    args.push_back("pipe:1");
    FfmpegPipe tool;
    if (auto why = tool.start(ffmpeg_tool_path(), args); !why.empty()) {
        print_line("[AudioCache] seeked ffmpeg spawn failed: " + why);
    } else {
        std::vector<std::uint8_t> buf(kToolBlockBytes);
        while (true) {
            FfmpegPipe::ReadEnd end;
            const std::size_t n = tool.read_full(buf.data(), buf.size(), end);
            if (end == FfmpegPipe::ReadEnd::Failed) break;
            if (n >= 4 && !send_block(sender, as_samples(buf.data(), n))) {
                tool.terminate();
                break;
            }
            if (end == FfmpegPipe::ReadEnd::Eof) break;
        }
        tool.wait();
    }
    start_background_decode(cache, path);
}

// Decodes from the beginning; on success the whole clip is in the cache.
Status in_process_road(const std::string& path, AudioCache& cache, AudioStreamChannel& sender, std::uint64_t start) {
    auto reader = AudioTrackReader::open(path);
    if (!reader) return reader.error();
    auto& r = *reader.value();
    std::unique_ptr<BlockResampler> conv;
    if (r.source_rate() != kOutputRate) {
        auto made = BlockResampler::create(r.source_rate());
        if (!made) return made.error();
        conv = std::move(made.value());
    }
    std::vector<float> left, right, acc;
    std::size_t used = 0;  // frames of left/right already converted
    while (r.next(left, right)) {
        while (left.size() - used >= kResampleBlockFrames) {
            if (!resample_and_send(left.data() + used, right.data() + used, kResampleBlockFrames, conv.get(), false,
                                   acc, sender, start))
                return Error{"stream cancelled", {}};
            used += kResampleBlockFrames;
        }
        // Keep the pending buffers short.
        if (used >= 16 * kResampleBlockFrames) {
            left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(used));
            right.erase(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(used));
            used = 0;
        }
    }
    const std::size_t rest = left.size() - used;
    if (rest > 0 || (conv && !acc.empty()))
        (void)resample_and_send(left.data() + used, right.data() + used, rest, conv.get(), true, acc, sender, start);
    if (acc.empty()) return Error{"no audio decoded from " + path, {}};
    cache.insert(path, std::make_shared<const std::vector<float>>(std::move(acc)));
    return {};
}

void tool_road(const std::string& path, AudioCache& cache, AudioStreamChannel& sender, std::uint64_t start) {
    FfmpegPipe tool;
    if (auto why = tool.start(ffmpeg_tool_path(),
                              {"-i", path, "-vn", "-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"});
        !why.empty()) {
        print_line("[AudioCache] ffmpeg spawn failed: " + why);
        return;
    }
    std::vector<float> acc;
    std::vector<std::uint8_t> buf(kToolBlockBytes);
    while (true) {
        FfmpegPipe::ReadEnd end;
        const std::size_t n = tool.read_full(buf.data(), buf.size(), end);
        if (end == FfmpegPipe::ReadEnd::Failed) break;
        auto samples = as_samples(buf.data(), n);
        const std::uint64_t before = acc.size();
        acc.insert(acc.end(), samples.begin(), samples.end());
        const std::uint64_t skip = start > before ? start - before : 0;
        if (skip < samples.size() &&
            !send_block(sender, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end()))) {
            tool.terminate();
            tool.wait();
            return;  // the consumer went away: the cache is left alone
        }
        if (end == FfmpegPipe::ReadEnd::Eof) break;
    }
    tool.wait();
    cache.insert(path, std::make_shared<const std::vector<float>>(std::move(acc)));
}

}  // namespace

Status resample_and_send(const float* left, const float* right, std::size_t frames, BlockResampler* converter,
                         bool last, std::vector<float>& accumulator, AudioStreamChannel& sender,
                         std::uint64_t start) {
    const std::uint64_t before = accumulator.size();
    if (converter) {
        if (frames > 0 || !last) {
            if (auto st = converter->convert(left, right, frames, accumulator); !st) return st;
        }
        if (last) {
            if (auto st = converter->flush(accumulator); !st) return st;
        }
    } else {
        accumulator.reserve(accumulator.size() + 2 * frames);
        for (std::size_t f = 0; f < frames; ++f) {
            accumulator.push_back(left[f]);
            accumulator.push_back(right[f]);
        }
    }
    const std::uint64_t after = accumulator.size();
    const std::uint64_t skip = start > before ? start - before : 0;
    if (before + skip >= after) return {};  // wholly before the start position
    std::vector<float> block(accumulator.begin() + static_cast<std::ptrdiff_t>(before + skip), accumulator.end());
    if (!send_block(sender, std::move(block))) return Error{"receiver dropped", {}};
    return {};
}

AudioRoad stream_audio(const std::string& path, std::shared_ptr<AudioCache> cache,
                       std::shared_ptr<AudioStreamChannel> sender, std::uint64_t start,
                       std::optional<double> length) {
    // An odd index would start between a frame's left and right samples.
    start &= ~std::uint64_t{1};
    const double start_secs = static_cast<double>(start) / 96000.0;
    AudioRoad road = AudioRoad::InProcess;
    if (start_secs > 1.0) {
        road = AudioRoad::Seek;
        seek_road(path, cache, *sender, start_secs, length);
    } else if (auto st = in_process_road(path, *cache, *sender, start); !st) {
        road = AudioRoad::Tool;
        print_line("[AudioCache] in-process stream of " + path + " failed (" + st.error().full() +
                   "), streaming ffmpeg");
        tool_road(path, *cache, *sender, start);
    }
    (void)sender->send(AudioStreamItem{{}, true});
    sender->close();
    return road;
}

void audio_stream_thread_main(std::string path, std::shared_ptr<AudioCache> cache,
                              std::shared_ptr<AudioStreamChannel> sender, std::uint64_t start,
                              std::optional<double> length) {
    stream_audio(path, std::move(cache), std::move(sender), start, length);
}

}  // namespace ruze::playback
