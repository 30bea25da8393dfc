// Whole clips decoded to the system's audio format (interleaved float, 48 kHz, stereo), so that a
// link sender can mix a fired audio clip without decoding it again.
//
// Each link sender task owns one cache (shared with the threads that fill it). Entries are keyed
// by the path text exactly as the caller gives it. The cache keeps at most its byte budget of
// samples: past it, the least recently used entries that nobody holds are evicted; an entry a
// reader still holds is never dropped (and its samples stay valid for that reader regardless).
// A clip larger than the per-clip bound is never kept: it streams at every fire, so a long bed
// costs its stream's ring and no more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.h"

namespace ruze::playback {

// Immutable interleaved samples (left, right) at 48 kHz; frames = size / 2. Lookups share it.
using DecodedClip = std::shared_ptr<const std::vector<float>>;

// 256 MiB: about 11.6 minutes of audio (384,000 bytes per second) per link sender.
constexpr std::size_t kDefaultAudioCacheBudget = std::size_t{256} << 20;
// 128 MiB: a clip up to about 5.8 minutes is kept whole.
constexpr std::size_t kDefaultAudioClipBound = std::size_t{128} << 20;

// The error of a decode that stops at the per-clip bound.
inline constexpr const char* kLongerThanCacheKeeps = "longer than the audio cache keeps";

class AudioCache {
public:
    explicit AudioCache(std::size_t budget_bytes = kDefaultAudioCacheBudget,
                        std::size_t clip_bound_bytes = kDefaultAudioClipBound)
        : budget_(budget_bytes), clip_bound_(clip_bound_bytes) {}

    // Under the clips lock: the entry, marked as just used, or null.
    DecodedClip get(const std::string& path);
    // Under the clips lock: inserts or replaces, then evicts unheld entries past the budget. A
    // clip over the per-clip bound is not kept (an older entry of the path stays).
    void insert(const std::string& path, DecodedClip clip);

    // Adds the path to the set of background decodes under way; false when it was there.
    bool begin_pending(const std::string& path, std::shared_future<DecodedClip> result);
    void end_pending(const std::string& path);
    // The running background decode's result for the path, if one runs.
    std::shared_future<DecodedClip> pending_result(const std::string& path);
    bool is_pending(const std::string& path);

    std::size_t bytes() const;
    std::size_t entries() const;
    std::size_t budget() const { return budget_; }
    std::size_t clip_bound() const { return clip_bound_; }
    // The bound in floats.
    std::size_t clip_bound_floats() const { return clip_bound_ / sizeof(float); }

    // The threads that decode for this cache (streams and background decodes) each hold a
    // ticket while they run, so that the owner can stop them and wait for them at exit.
    class WorkerTicket {
    public:
        explicit WorkerTicket(AudioCache& cache);
        ~WorkerTicket();
        WorkerTicket(const WorkerTicket&) = delete;
        WorkerTicket& operator=(const WorkerTicket&) = delete;

    private:
        AudioCache& cache_;
    };
    // Set once stop_workers was called: decode loops end early and tools are not started.
    const std::atomic<bool>& stopping() const { return stopping_; }
    // Asks every decode thread of the cache to stop, then waits at most `limit` for them to end.
    // True when none runs any more. A stream waiting to send ends once its consumer lets go of
    // it (the sender task's end does that), so call this after the consumers are gone.
    bool stop_workers(std::chrono::milliseconds limit);
    std::size_t workers() const;

private:
    struct Entry {
        DecodedClip clip;
        std::uint64_t last_use = 0;
    };
    void evict_locked(const std::string& keep);

    const std::size_t budget_;
    const std::size_t clip_bound_;
    mutable std::mutex clips_lock_;
    std::map<std::string, Entry> clips_;
    std::size_t bytes_ = 0;
    std::uint64_t tick_ = 0;

    std::mutex pending_lock_;
    std::map<std::string, std::shared_future<DecodedClip>> pending_;

    std::atomic<bool> stopping_{false};
    mutable std::mutex workers_lock_;
    std::condition_variable workers_done_;
    std::size_t workers_ = 0;
};

// The entry for the path or null; never decodes.
DecodedClip audio_cache_get(AudioCache& cache, const std::string& path);

// The entry, or decodes the whole clip on the calling thread and caches it. Blocks for the whole
// decode: for threads that do not pace output (a pacing thread uses request_audio). A failure
// writes "[AudioCache] decode failed for {}: {}" to standard error and answers null.
DecodedClip get_or_decode_audio(AudioCache& cache, const std::string& path);

void audio_cache_insert(AudioCache& cache, const std::string& path, DecodedClip clip);

// For a pacing thread: the cached clip as a ready future, or the future of a background decode
// (started now, or the one already under way). The caller polls it and carries on meanwhile; it
// yields null when the decode fails.
std::shared_future<DecodedClip> request_audio(const std::shared_ptr<AudioCache>& cache, const std::string& path);

// Starts a detached background decode of the path unless one is under way or the clip is
// cached already. True when started. `for_a_stream`: the clip is being streamed, so a decode
// that passes the per-clip bound stops there instead of decoding a clip that will not be kept.
bool start_background_decode(const std::shared_ptr<AudioCache>& cache, const std::string& path,
                             bool for_a_stream = false);

// The whole clip in process (FFmpeg's libraries), else through the ffmpeg tool: interleaved
// stereo float at 48 kHz, or the error text. Linear in the clip's length; a 48 kHz source is not
// resampled. Ends early with an error once `cancel` (when given) is set, and with
// kLongerThanCacheKeeps (without trying the tool) once the clip passes `max_floats`.
platform::Result<std::vector<float>> decode_audio_file(const std::string& path,
                                                       const std::atomic<bool>* cancel = nullptr,
                                             std::size_t max_floats = SIZE_MAX);

// The in-process attempt alone (no fallback), for the streaming decoder's and the tests' use.
platform::Result<std::vector<float>> decode_audio_in_process(const std::string& path,
                                                   const std::atomic<bool>* cancel = nullptr,
                                                   std::size_t max_floats = SIZE_MAX);

// The tool attempt alone: "ffmpeg -i path -vn -f f32le -ar 48000 -ac 2 pipe:1".
platform::Result<std::vector<float>> decode_audio_with_tool(const std::string& path);

}  // namespace ruze::playback
