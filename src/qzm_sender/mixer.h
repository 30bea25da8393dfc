// The audio-only link sender's loop: one main clip and any number of mix clips, mixed every
// 33.3 ms into one block of 3,200 floats on an absolute schedule, limited, and sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzm_sender/link.h"
#include "qzm_sender/mix_sources.h"
#include "qzm_sender/sender_io.h"

namespace ruze::qzm_sender {

inline constexpr std::uint64_t kBlockNs = 33'333'333;
inline constexpr std::size_t kBlockFloats = 3200;
inline constexpr std::uint32_t kQuietAfterBlocks = 150;
// Decoded blocks a stream thread keeps ready ahead of the mixer: about 2 s (24 blocks of 85 to
// 100 ms), so that a decode held up for a moment is not heard.
inline constexpr std::size_t kStreamBlocksAhead = 24;

using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;
// The clip's live volume (1.0 when it has no entry).
using VolumeFn = std::function<float(const std::string& clip_id)>;
// The clip's live loop flag, when the loop table has one.
using LoopFlagFn = std::function<std::optional<bool>(const std::string& clip_id)>;

struct MixerEnv {
    LinkPtr link;
    EmitFn emit;
    VolumeFn volume;
    LoopFlagFn loop_flag;
    MixSources* sources = nullptr;
};

class AudioMixer {
public:
    AudioMixer(MixerEnv env, TimePoint task_start);

    // When the next pass is due; also decides whether the loop is quiet.
    TimePoint next_deadline(TimePoint now);
    // The pass at the deadline: mixes and sends one block, or beats the heartbeat when quiet.
    void on_deadline(TimePoint now);
    // One command (a Play after its queue drain).
    void on_command(const QzmCommand& cmd, TimePoint now);

    bool quiet() const { return quiet_; }
    std::uint64_t block_index() const { return k_; }
    float limiter_gain() const { return gain_; }

    // Where the main clip's samples come from now.
    enum class Road { None, Cached, Streaming };
    Road main_road() const;

    // The peak limiter over one block with the gain carried from the previous one.
    static void limit(std::vector<float>& block, float& gain);

private:
    // One clip's samples, in clip indices (floats from the clip's first sample): the cached clip,
    // or a stream that its thread fills ahead of the mixer. A streamed clip's clock starts with
    // its first sound; from then on its position moves one block per block whether the stream
    // kept up or not, so a block that is not ready is silence for this clip alone and the clip
    // goes on at the sample that belongs to its time. Both roads share positions, out marker
    // and loop rules; a streaming source moves to the cached clip as soon as the cache holds
    // it, at the same index.
    struct Source {
        std::string path;
        DecodedClip data;
        std::unique_ptr<SampleStream> stream;
        bool streaming = false, stream_done = false;
        bool sounding = false;     // the stream has delivered its first floats: its clock runs
        bool late_logged = false;  // a late block is logged once per clip
        std::uint64_t got = 0;     // clip index up to which the stream has been taken or dropped
        std::uint64_t pos = 0;
        std::optional<std::uint64_t> end;  // out marker
    };
    struct MainClip {
        std::string clip_id;
        std::optional<double> end;
        bool loop = false;
        double loop_start = 0;
        Source src;
    };
    struct MixEntry {
        Source src;
        bool loop = false;
        std::uint64_t loop_start = 0;
    };

    bool active() const;
    bool loops(const std::string& id, bool own) const;
    void rebase(TimePoint now);
    void play(const PlayCmd& p, TimePoint now);
    void mix_clip(const MixClipCmd& m);
    void release_all();

    Source open(const std::string& path, std::uint64_t from, std::optional<std::uint64_t> end,
                std::optional<double> duration);
    void catch_up(Source& s);
    void seek(Source& s, std::uint64_t to, std::optional<double> duration);
    static bool at_end(const Source& s);
    // The clip's next block (at most n floats, up to the out marker): read in place from a cached
    // clip, else what the stream has ready copied into the mixer's scratch block, short or empty
    // when the stream is late (or has not sounded yet: then the position stays).
    std::span<const float> take(Source& s, std::size_t n);

    MixerEnv env_;
    TimePoint base_;
    std::uint64_t base_offset_ = 0;
    std::uint64_t k_ = 0;
    std::uint32_t silent_ = kQuietAfterBlocks;
    float gain_ = 1.0f;
    bool quiet_ = false;
    std::optional<MainClip> main_;
    std::vector<float> scratch_;  // one block, allocated once
    std::map<std::string, MixEntry> mix_;
};

// The task body of the audio-only sender: runs until the command channel is closed.
void run_audio_sender(SenderIo& io, MixerEnv env);

}  // namespace ruze::qzm_sender
