/*
 * Decodes audio files to whole clips and keeps them for reuse, evicting the least recently used
 * past a byte budget. A request looks in the cache first; on a miss it decodes on the calling
 * thread or on a detached one, whose result reaches waiters through a shared future and later
 * callers through the cache. Decoding tries FFmpeg's libraries first, the ffmpeg tool second.
 * Clips, pending decodes and the worker count each have their own lock, and no method takes one
 * while holding another. stop_workers raises a flag that background decodes watch, then waits for
 * the workers to end.
 */
#include "playback/audio_cache.h"

#include "core/detached_threads.h"
#include "core/thread_priority.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "playback/audio_decode.h"
#include "playback/ffmpeg_pipe.h"

namespace ruze::playback {
namespace {

// A null clip counts as zero, so the accounting in insert also works for an entry just created.
std::size_t clip_bytes(const DecodedClip& clip) { return clip ? clip->size() * sizeof(float) : 0; }

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A failure is printed and not cached, so the next call for the path decodes again.
DecodedClip decode_and_cache(AudioCache& cache, const std::string& path, const char* failure_prefix) {
    auto samples = decode_audio_file(path);
    if (!samples) {
        print_line(std::string(failure_prefix) + path + ": " + samples.error().full());
        return nullptr;
    }
    auto clip = std::make_shared<const std::vector<float>>(std::move(samples.value()));
    cache.insert(path, clip);
    return clip;
}

}  // namespace

DecodedClip AudioCache::get(const std::string& path) {
    std::lock_guard<std::mutex> hold(clips_lock_);
    auto it = clips_.find(path);
    if (it == clips_.end()) return nullptr;
    it->second.last_use = ++tick_;
    return it->second.clip;
}

void AudioCache::insert(const std::string& path, DecodedClip clip) {
    // Checked here too, because a decode without max_floats, or one through the tool, can hand
    // over a larger clip. The caller still has its own pointer to it.
    if (clip_bytes(clip) > clip_bound_) return;
    DecodedClip replaced;  // released after the lock
    std::lock_guard<std::mutex> hold(clips_lock_);
    auto& e = clips_[path];
    // The old clip's size must come off before the entry is overwritten, or bytes_ would count
    // both.
    bytes_ -= clip_bytes(e.clip);
    replaced = std::move(e.clip);
    e.clip = std::move(clip);
    e.last_use = ++tick_;
    bytes_ += clip_bytes(e.clip);
    evict_locked(path);
}

void AudioCache::evict_locked(const std::string& keep) {
    // With a budget of 256 MiB, a held clip A, an older unheld B and a new C of 100 MiB each make
    // 300: A is skipped, B goes, and 200 remain.
    while (bytes_ > budget_) {
        // The least recently used entry that only the cache holds. An entry a reader holds (its
        // count is above one; it can't be taken while this lock is held) stays, and so does the
        // one just inserted, which its decoder is about to hand out.
        auto victim = clips_.end();
        for (auto it = clips_.begin(); it != clips_.end(); ++it) {
            if (it->second.clip.use_count() > 1 || it->first == keep) continue;
            if (victim == clips_.end() || it->second.last_use < victim->second.last_use) victim = it;
        }
        // What is left is held by readers or was just inserted, so the cache stays over budget
        // until a later insert tries again.
        if (victim == clips_.end()) return;
        bytes_ -= clip_bytes(victim->second.clip);
        clips_.erase(victim);
    }
}

std::size_t AudioCache::bytes() const {
    std::lock_guard<std::mutex> hold(clips_lock_);
    return bytes_;
}

std::size_t AudioCache::entries() const {
    std::lock_guard<std::mutex> hold(clips_lock_);
    return clips_.size();
}

bool AudioCache::begin_pending(const std::string& path, std::shared_future<DecodedClip> result) {
    std::lock_guard<std::mutex> hold(pending_lock_);
    // emplace leaves an existing entry alone, so of several threads asking for one path a single
    // one gets true and decodes it.
    return pending_.emplace(path, std::move(result)).second;
}

void AudioCache::end_pending(const std::string& path) {
    std::lock_guard<std::mutex> hold(pending_lock_);
    pending_.erase(path);
}

std::shared_future<DecodedClip> AudioCache::pending_result(const std::string& path) {
    std::lock_guard<std::mutex> hold(pending_lock_);
    auto it = pending_.find(path);
    // The empty future answers false to valid(), which is how request_audio tells that no decode
    // is running.
    return it == pending_.end() ? std::shared_future<DecodedClip>() : it->second;
}

AudioCache::WorkerTicket::WorkerTicket(AudioCache& cache) : cache_(cache) {
    std::lock_guard<std::mutex> hold(cache_.workers_lock_);
    ++cache_.workers_;
}

AudioCache::WorkerTicket::~WorkerTicket() {
    std::lock_guard<std::mutex> hold(cache_.workers_lock_);
    // Notified with the lock held, so a waiting stop_workers cannot return before notify_all is
    // done.
    if (--cache_.workers_ == 0) cache_.workers_done_.notify_all();
}

bool AudioCache::stop_workers(std::chrono::milliseconds limit) {
    // Nothing clears this flag: from here on the cache starts no more background decodes.
    stopping_.store(true);
    std::unique_lock<std::mutex> hold(workers_lock_);
    // Returns at once when no worker runs. On a timeout it answers false and the threads carry on.
    return workers_done_.wait_for(hold, limit, [&] { return workers_ == 0; });
}

std::size_t AudioCache::workers() const {
    std::lock_guard<std::mutex> hold(workers_lock_);
    return workers_;
}

bool AudioCache::is_pending(const std::string& path) {
    std::lock_guard<std::mutex> hold(pending_lock_);
    return pending_.count(path) != 0;
}

DecodedClip audio_cache_get(AudioCache& cache, const std::string& path) { return cache.get(path); }

void audio_cache_insert(AudioCache& cache, const std::string& path, DecodedClip clip) {
    cache.insert(path, std::move(clip));
}

DecodedClip get_or_decode_audio(AudioCache& cache, const std::string& path) {
    // Pending background decodes are not consulted, so a path under way there is decoded a second
    // time here.
    if (auto hit = cache.get(path)) return hit;
    return decode_and_cache(cache, path, "[AudioCache] decode failed for ");
}

bool start_background_decode(const std::shared_ptr<AudioCache>& cache, const std::string& path, bool for_a_stream) {
    if (cache->stopping() || cache->get(path)) return false;
    // Shared, because either the thread or the catch block below has to set the value.
    auto promise = std::make_shared<std::promise<DecodedClip>>();
    // The claim comes before the thread starts, so its end_pending finds the entry to remove.
    if (!cache->begin_pending(path, promise->get_future().share())) return false;
    try {
        // Without for_a_stream the clip is decoded in full: the future delivers it even when
        // insert finds it too large to keep.
        const std::size_t max_floats = for_a_stream ? cache->clip_bound_floats() : SIZE_MAX;
        core::start_detached("audio cache decode", [cache, path, promise, max_floats] {
            // Work behind the live path: not at the priority of a live thread that started it.
            core::drop_to_normal_priority();
            core::name_thread("audio cache");
            // Declared before the samples and the clip, so the worker count drops only after the
            // promise is set and both are released.
            AudioCache::WorkerTicket ticket(*cache);
            auto samples = decode_audio_file(path, &cache->stopping(), max_floats);
            cache->end_pending(path);
            DecodedClip clip;
            if (samples) {
                clip = std::make_shared<const std::vector<float>>(std::move(samples.value()));
                cache->insert(path, clip);
            } else if (samples.error().message == kLongerThanCacheKeeps) {
                print_line("[AudioCache] " + path + " is not kept: " + kLongerThanCacheKeeps + " (" +
                           std::to_string(cache->clip_bound() >> 20) + " MiB a clip); it streams at every fire");
            } else if (!cache->stopping()) {
                print_line("[AudioCache] background decode failed for " + path + ": " + samples.error().full());
            }
            // Null after a failure, a clip over the bound or a stop, so that those polling the
            // future get an answer.
            promise->set_value(std::move(clip));
        });
    } catch (const std::system_error& e) {
        // Gives the claim back, so a later request can try again; whoever already took the future
        // gets null.
        cache->end_pending(path);
        print_line("[AudioCache] background decode not started for " + path + ": " + e.what());
        promise->set_value(nullptr);
        return false;
    }
    return true;
}

std::shared_future<DecodedClip> request_audio(const std::shared_ptr<AudioCache>& cache, const std::string& path) {
    if (auto hit = cache->get(path)) {
        std::promise<DecodedClip> ready;
        ready.set_value(std::move(hit));
        return ready.get_future().share();
    }
    // The result is ignored: false may just mean that another caller's decode is under way, and
    // the next look finds that one as well.
    start_background_decode(cache, path);
    auto running = cache->pending_result(path);
    if (running.valid()) return running;
    // It finished between the two looks (or could not start): answer what the cache holds now.
    std::promise<DecodedClip> now;
    now.set_value(cache->get(path));
    return now.get_future().share();
}

namespace {

// A reserve from the container's duration saves the growth copies; a claim of more than an hour
// is not trusted that far (growth takes over past what was reserved).
std::size_t reserve_frames(std::size_t expected) {
    constexpr std::size_t kTrustedFrames = std::size_t{3600} * 48000;
    // The extra 8192 frames absorb a slightly short estimate. A claim of 10 s at 48 kHz reserves
    // 488,192 frames.
    return std::min(expected, kTrustedFrames) + 8192;
}

// A duration that promised much more than the file held leaves no large unused reserve behind.
void trim(std::vector<float>& v) {
    // shrink_to_fit may copy the samples, so modest slack is left alone: 960,000 floats may keep
    // up to 185,536 unused.
    if (v.capacity() - v.size() > v.size() / 8 + 65536) v.shrink_to_fit();
}

}  // namespace

platform::Result<std::vector<float>> decode_audio_in_process(const std::string& path, const std::atomic<bool>* cancel,
                                                   std::size_t max_floats) {
    auto reader = AudioTrackReader::open(path, cancel);
    if (!reader) return reader.error();
    auto& r = *reader.value();
    const platform::Error cancelled{"decode cancelled for " + path, {}};
    const platform::Error too_long{kLongerThanCacheKeeps, {}};
    // At the output rate, two floats a frame; a resampled clip is compared at its source rate,
    // scaled.
    const double per_frame = 2.0 * double(kOutputRate) / double(r.source_rate());
    // For a 24 kHz source and 48 kHz output each source frame becomes 4 floats, so the default 128
    // MiB bound (33,554,432 floats) is passed after 8,388,608 frames.
    auto over = [&](std::size_t frames) { return double(frames) * per_frame > double(max_floats); };
    // Refuses by the claimed duration before decoding anything. The claim may be too low, so the
    // loops below check again.
    if (over(r.expected_frames())) return too_long;
    if (r.source_rate() == kOutputRate) {
        // Nothing to convert: the frames go straight to their interleaved places.
        std::vector<float> out;
        out.reserve(2 * reserve_frames(r.expected_frames()));
        while (r.next_interleaved(out)) {
            if (over(out.size() / 2)) return too_long;
        }
        // A cancel ends the loop as the end of the file does; without this check a partial clip
        // would pass for a whole one.
        if (r.cancelled()) return cancelled;
        if (out.empty()) return platform::Error{"no audio decoded from " + path, {}};
        trim(out);
        return out;
    }

    std::vector<float> left, right;
    left.reserve(reserve_frames(r.expected_frames()));
    right.reserve(left.capacity());
    while (r.next(left, right)) {
        if (over(left.size())) return too_long;
    }
    if (r.cancelled()) return cancelled;
    if (left.empty()) return platform::Error{"no audio decoded from " + path, {}};
    auto conv = BlockResampler::create(r.source_rate());
    if (!conv) return conv.error();
    std::vector<float> out;
    out.reserve(2 * static_cast<std::size_t>(conv.value()->ratio() * static_cast<double>(left.size()) + 1024));
    // The source is converted in blocks, the last one possibly shorter, so that a cancel is
    // noticed between them.
    for (std::size_t at = 0; at < left.size(); at += kResampleBlockFrames) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return cancelled;
        const std::size_t n = std::min(kResampleBlockFrames, left.size() - at);
        if (auto st = conv.value()->convert(left.data() + at, right.data() + at, n, out); !st) return st.error();
    }
    // Only after the last block, so that what the resampler still holds lands at the clip's end.
    if (auto st = conv.value()->flush(out); !st) return st.error();
    return out;
}

platform::Result<std::vector<float>> decode_audio_with_tool(const std::string& path) {
    FfmpegPipe tool;
    std::string why = tool.start(ffmpeg_tool_path(),
                                 {"-i", path, "-vn", "-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"});
    if (!why.empty()) return platform::Error{"ffmpeg spawn: " + why, {}};
    std::string bytes = tool.read_all();
    tool.wait();
    if (bytes.empty()) return platform::Error{"ffmpeg produced no output for " + path, {}};
    // The division drops a trailing partial sample: 4,003 bytes give 1,000 floats.
    std::vector<float> samples(bytes.size() / 4);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);  // little-endian host
    return samples;
}

platform::Result<std::vector<float>> decode_audio_file(const std::string& path, const std::atomic<bool>* cancel,
                                             std::size_t max_floats) {
    auto in_process = decode_audio_in_process(path, cancel, max_floats);
    if (in_process) return in_process;
    // A set flag means nobody wants the clip any more, whatever the error says, so the tool is not
    // started.
    if (cancel && cancel->load()) return in_process;
    // The bound is recognised by its message text, here and in start_background_decode, so the
    // error must arrive with that message unchanged.
    if (in_process.error().message == kLongerThanCacheKeeps) return in_process;
    print_line("[AudioCache] in-process decode of " + path + " failed (" + in_process.error().full() +
               "), trying ffmpeg");
    return decode_audio_with_tool(path);
}

}  // namespace ruze::playback
