#include "playback/audio_stream.h"

#include <cstdio>
#include <cstring>

#include "playback/audio_decode.h"
#include "playback/ffmpeg_pipe.h"

namespace ruze::playback {
namespace {

constexpr std::size_t kToolBlockBytes = 38400;  // 9,600 samples: 100 ms

void print_stream_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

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
        print_stream_line("[AudioCache] seeked ffmpeg spawn failed: " + why);
    } else {
        std::vector<std::uint8_t> buf(kToolBlockBytes);
        bool first = true;
        while (true) {
            FfmpegPipe::ReadEnd end;
            const std::size_t n = tool.read_full(buf.data(), buf.size(), end);
            if (end == FfmpegPipe::ReadEnd::Failed) break;
            if (cache->stopping() || (n >= 4 && !send_block(sender, as_samples(buf.data(), n)))) {
                tool.terminate();
                break;
            }
            // The whole clip is decoded behind the first block, so that the play can move to
            // the cache long before this stream would end.
            if (first && n >= 4) {
                first = false;
                start_background_decode(cache, path, true);
            }
            if (end == FfmpegPipe::ReadEnd::Eof) break;
        }
        tool.wait();
    }
    start_background_decode(cache, path, true);
}

// Decodes from the beginning and sends from `start` on. The whole clip reaches the cache through
// a background decode that starts once the first block is out: the first sound never waits on
// it, and the stream itself keeps nothing. Both decode with the same steps, so the cached clip
// holds exactly the samples the stream sends.
platform::Status in_process_road(const std::string& path, const std::shared_ptr<AudioCache>& cache,
                                 AudioStreamChannel& sender,
                       std::uint64_t start) {
    auto reader = AudioTrackReader::open(path, &cache->stopping());
    if (!reader) return reader.error();
    auto& r = *reader.value();
    std::unique_ptr<BlockResampler> conv;
    if (r.source_rate() != kOutputRate) {
        auto made = BlockResampler::create(r.source_rate());
        if (!made) return made.error();
        conv = std::move(made.value());
    }
    std::vector<float> left, right;
    std::size_t used = 0;       // frames of left/right already converted
    std::uint64_t produced = 0;  // output samples from the clip's first one on
    bool handed_over = false;
    auto hand_over = [&] {
        if (handed_over) return;
        handed_over = true;
        start_background_decode(cache, path, true);
    };
    while (r.next(left, right)) {
        while (left.size() - used >= kResampleBlockFrames) {
            if (!resample_and_send(left.data() + used, right.data() + used, kResampleBlockFrames, conv.get(), false,
                                   produced, sender, start))
                return platform::Error{"stream cancelled", {}};
            used += kResampleBlockFrames;
            if (produced > start) hand_over();
        }
        // Keep the pending buffers short.
        if (used >= 16 * kResampleBlockFrames) {
            left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(used));
            right.erase(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(used));
            used = 0;
        }
    }
    if (r.cancelled()) return platform::Error{"stream cancelled", {}};
    const std::size_t rest = left.size() - used;
    if (rest > 0 || (conv && produced > 0))
        (void)resample_and_send(left.data() + used, right.data() + used, rest, conv.get(), true, produced, sender,
                                start);
    if (produced == 0) return platform::Error{"no audio decoded from " + path, {}};
    hand_over();
    return {};
}

void tool_road(const std::string& path, AudioCache& cache, AudioStreamChannel& sender, std::uint64_t start) {
    FfmpegPipe tool;
    if (auto why = tool.start(ffmpeg_tool_path(),
                              {"-i", path, "-vn", "-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"});
        !why.empty()) {
        print_stream_line("[AudioCache] ffmpeg spawn failed: " + why);
        return;
    }
    // The whole clip for the cache, while it stays within the cache's per-clip bound; past it
    // the stream keeps nothing.
    std::vector<float> acc;
    std::uint64_t decoded = 0;
    bool keeping = true;
    std::vector<std::uint8_t> buf(kToolBlockBytes);
    while (true) {
        FfmpegPipe::ReadEnd end;
        const std::size_t n = tool.read_full(buf.data(), buf.size(), end);
        if (end == FfmpegPipe::ReadEnd::Failed) break;
        auto samples = as_samples(buf.data(), n);
        const std::uint64_t before = decoded;
        decoded += samples.size();
        if (keeping && decoded > cache.clip_bound_floats()) {
            keeping = false;
            std::vector<float>().swap(acc);
        }
        if (keeping) acc.insert(acc.end(), samples.begin(), samples.end());
        const std::uint64_t skip = start > before ? start - before : 0;
        if (cache.stopping() || (skip < samples.size() &&
            !send_block(sender, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end())))) {
            tool.terminate();
            tool.wait();
            return;  // the consumer went away (or the owner stops): the cache is left alone
        }
        if (end == FfmpegPipe::ReadEnd::Eof) break;
    }
    tool.wait();
    if (keeping) cache.insert(path, std::make_shared<const std::vector<float>>(std::move(acc)));
}

}  // namespace

platform::Status resample_and_send(const float* left, const float* right, std::size_t frames, BlockResampler* converter,
                         bool last, std::uint64_t& produced, AudioStreamChannel& sender, std::uint64_t start) {
    std::vector<float> block;
    if (converter) {
        block.reserve(2 * (kResampleBlockFrames * 2 + 1024));
        if (frames > 0 || !last) {
            if (auto st = converter->convert(left, right, frames, block); !st) return st;
        }
        if (last) {
            if (auto st = converter->flush(block); !st) return st;
        }
    } else {
        block.resize(2 * frames);
        for (std::size_t f = 0; f < frames; ++f) {
            block[2 * f] = left[f];
            block[2 * f + 1] = right[f];
        }
    }
    const std::uint64_t before = produced;
    produced += block.size();
    const std::uint64_t skip = start > before ? start - before : 0;
    if (skip >= block.size()) return {};  // wholly before the start position
    if (skip > 0) block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(skip));
    if (!send_block(sender, std::move(block))) return platform::Error{"receiver dropped", {}};
    return {};
}

AudioRoad stream_audio(const std::string& path, std::shared_ptr<AudioCache> cache,
                       std::shared_ptr<AudioStreamChannel> sender, std::uint64_t start,
                       std::optional<double> length) {
    AudioCache::WorkerTicket ticket(*cache);
    // An odd index would start between a frame's left and right samples.
    start &= ~std::uint64_t{1};
    const double start_secs = static_cast<double>(start) / 96000.0;
    AudioRoad road = AudioRoad::InProcess;
    if (start_secs > 1.0) {
        road = AudioRoad::Seek;
        seek_road(path, cache, *sender, start_secs, length);
    } else if (auto st = in_process_road(path, cache, *sender, start); !st) {
        // A stream whose receiver has gone (or that is told to stop) has nobody to stream to: the
        // tool is not started for it.
        if (sender->closed() || cache->stopping()) {
            road = AudioRoad::Cancelled;
        } else {
            road = AudioRoad::Tool;
            print_stream_line("[AudioCache] in-process stream of " + path + " failed (" + st.error().full() +
                       "), streaming ffmpeg");
            tool_road(path, *cache, *sender, start);
        }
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
