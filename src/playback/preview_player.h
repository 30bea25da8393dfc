// The preview player of the View screen: one libmpv instance with the little state the commands
// need. Apart from the live outputs: it never feeds NDI or the link.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

struct mpv_handle;

namespace ruze::playback {

// What libmpv keeps of the preview's file, ahead of and behind where it plays (bytes).
inline constexpr long long kPreviewReadAheadBytes = 32ll << 20;
inline constexpr long long kPreviewReadBehindBytes = 16ll << 20;

enum class PreviewState : std::uint8_t { Stopped = 0, Playing = 1, Paused = 2 };

// "stopped", "playing" or "paused"; any other value reads "stopped".
std::string_view preview_state_text(PreviewState s);

// How a failed libmpv call is described inside the error texts.
struct MpvError {
    enum class Kind { Raw, Null, VersionMismatch };
    Kind kind = Kind::Raw;
    int code = 0;              // Raw: libmpv's (negative) error code
    unsigned long loaded = 0;  // VersionMismatch: what the loaded library reported

    // "Raw(-13)", "Null", "VersionMismatch { linked: 131072, loaded: 196608 }".
    std::string describe() const;
};

// The client API version this program was built against (Debian's libmpv).
unsigned long linked_mpv_api_version();
// Nothing when the major versions (upper 16 bits) agree, else VersionMismatch.
std::optional<MpvError> check_mpv_api_version(unsigned long loaded);

// The shortest decimal text that reads back as the same double: no exponent, no fraction part
// for a whole number, a leading minus when negative (12.5, 10, 0.1, 0.0000001, -3). Independent
// of the process locale.
std::string shortest_decimal(double v);

// An option set before libmpv is initialised ("vo", "ao"): the headless tests use vo=null.
using MpvOption = std::pair<std::string, std::string>;

class PreviewPlayer {
public:
    // Creation in its fixed order. Error texts: "libmpv init: {}" (version, create, initialise),
    // "mpv osd-level: {}", "mpv keepaspect: {}", "mpv hwdec: {}".
    static platform::Result<std::shared_ptr<PreviewPlayer>> create(const std::vector<MpvOption>& early_options = {});

    PreviewPlayer(const PreviewPlayer&) = delete;
    PreviewPlayer& operator=(const PreviewPlayer&) = delete;
    ~PreviewPlayer();

    // Each operation takes the player's lock across its libmpv calls and the state update.

    // Hands libmpv its drawing target when window_handle is not 0 ("mpv wid: {}"), then loads
    // the file from its beginning ("mpv loadfile: {}"). in_marker becomes the rewind point.
    platform::Status load(std::string_view path, std::optional<double> in_marker, std::int64_t window_handle,
                std::optional<std::string> clip_id = std::nullopt);
    // The View screen's load of the clip it names: the file starts playing at `start` (the in
    // marker, or where the outputs are; 0 without one, or when it is negative), which becomes the
    // rewind point, and holds its last picture, paused, at the out marker or the file's end. An
    // out marker at or before the start is left out: the clip plays to the end of the file, as
    // on the outputs. "pause" is cleared first, so the clip plays even after a pause. Errors as
    // load; on success the player holds clip_id.
    platform::Status show(std::string_view path, std::string_view clip_id, std::optional<double> start,
                std::optional<double> out_marker, std::int64_t window_handle);
    // Stopped: nothing; Playing: pause ("mpv pause: {}"); Paused: resume ("mpv resume: {}").
    platform::Status toggle_pause();
    // Paused: resume ("mpv resume: {}"); any other state: nothing.
    platform::Status resume();
    // Absolute seek, sent whatever the state ("mpv seek: {}").
    platform::Status seek(double secs);
    // Seek to the rewind point.
    platform::Status rewind();
    // "stop"; on success Stopped with no current file ("mpv stop: {}").
    platform::Status stop();
    // The close request's stop: gives up at once when the lock is held. True when it stopped.
    bool stop_if_free();
    // "time-pos" in seconds, nothing when libmpv refuses it (no file loaded).
    std::optional<double> position();

    PreviewState state();
    std::optional<std::string> current_path();
    // The clip loaded last (by show or by play_media's load); nothing after a stop.
    std::optional<std::string> current_clip();
    double in_point_secs();

    // The libmpv instance, for the window side to attach its render context before the first
    // load. Never null.
    mpv_handle* handle() const { return mpv_; }
    // The player's lock, for callers that must hold it across several steps.
    std::mutex& mutex() { return mutex_; }

private:
    explicit PreviewPlayer(mpv_handle* mpv) : mpv_(mpv) {}
    platform::Status stop_locked();

    std::mutex mutex_;
    mpv_handle* mpv_;
    platform::Status load_locked(std::string_view path, std::int64_t window_handle, std::string_view options);

    std::optional<std::string> current_path_;
    std::optional<std::string> current_clip_;
    double in_point_secs_ = 0.0;
    PreviewState state_ = PreviewState::Stopped;
};

}  // namespace ruze::playback
