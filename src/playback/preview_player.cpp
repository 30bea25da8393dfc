/*
 * Drives one libmpv instance and keeps beside it the few values callers ask for: state, path, clip
 * and rewind point. create starts libmpv and sets its options before a player exists. From then on
 * each operation takes mutex_, sends its property or command and changes the fields only after
 * libmpv has accepted it. load and show share load_locked, stop and stop_if_free share
 * stop_locked, and both of these expect mutex_ to be held already. No libmpv event is read here,
 * so the recorded state follows these calls alone.
 */
#include "playback/preview_player.h"

#include <mpv/client.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>

#include "platform/preview_target.h"

namespace ruze::playback {

namespace {

platform::Error failure(std::string_view context, const MpvError& e) {
    return platform::Error{std::string(context) + ": " + e.describe(), {}};
}

MpvError raw(int code) { return MpvError{MpvError::Kind::Raw, code, 0}; }
MpvError null_error() { return MpvError{MpvError::Kind::Null, 0, 0}; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Every name and argument goes to libmpv as a NUL-terminated text: one with a NUL inside
// cannot be passed, and is refused as Null before libmpv sees it.
std::optional<MpvError> set_flag(mpv_handle* mpv, const char* name, bool on) {
    // MPV_FORMAT_FLAG makes libmpv read an int through the pointer, so the address of a bool will
    // not do.
    int value = on ? 1 : 0;
    const int rc = mpv_set_property(mpv, name, MPV_FORMAT_FLAG, &value);
    if (rc < 0) return raw(rc);
    return std::nullopt;
}

std::optional<MpvError> set_int(mpv_handle* mpv, const char* name, std::int64_t v) {
    int64_t value = v;
    const int rc = mpv_set_property(mpv, name, MPV_FORMAT_INT64, &value);
    if (rc < 0) return raw(rc);
    return std::nullopt;
}

// For MPV_FORMAT_STRING libmpv expects the address of a char pointer, hence &text and not text.
std::optional<MpvError> set_text(mpv_handle* mpv, const char* name, const char* text) {
    const int rc = mpv_set_property(mpv, name, MPV_FORMAT_STRING, &text);
    if (rc < 0) return raw(rc);
    return std::nullopt;
}

// A view need not end in a NUL, so each word is first copied to a string of its own. A NUL inside
// a word would cut it short there; such a command is not sent at all.
std::optional<MpvError> command(mpv_handle* mpv, const std::vector<std::string_view>& words) {
    std::vector<std::string> owned;
    owned.reserve(words.size());
    for (std::string_view w : words) {
        if (has_nul(w)) return null_error();
        owned.emplace_back(w);
    }
    // The pointers go into owned, which must not grow any more: moving its strings could leave
    // them dangling. The extra place is for the null pointer by which mpv_command finds the end of
    // the list.
    std::vector<const char*> argv;
    argv.reserve(owned.size() + 1);
    for (const std::string& w : owned) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const int rc = mpv_command(mpv, argv.data());
    if (rc < 0) return raw(rc);
    return std::nullopt;
}

// The position travels as text: 12.5 sends the words seek, 12.5 and absolute, the last making it a
// place in the file and not a step from the present one.
std::optional<MpvError> mpv_seek(mpv_handle* mpv, double secs) {
    const std::string text = shortest_decimal(secs);
    return command(mpv, {"seek", text, "absolute"});
}

}  // namespace

std::string_view preview_state_text(PreviewState s) {
    switch (static_cast<std::uint8_t>(s)) {
        case 1: return "playing";
        case 2: return "paused";
        default: return "stopped";
    }
}

std::string MpvError::describe() const {
    switch (kind) {
        case Kind::Raw: return "Raw(" + std::to_string(code) + ")";
        case Kind::Null: return "Null";
        case Kind::VersionMismatch:
            return "VersionMismatch { linked: " + std::to_string(linked_mpv_api_version()) +
                   ", loaded: " + std::to_string(loaded) + " }";
    }
    // Reached only when kind holds a value outside the enum.
    return "Null";
}

unsigned long linked_mpv_api_version() { return MPV_CLIENT_API_VERSION; }

std::optional<MpvError> check_mpv_api_version(unsigned long loaded) {
    // With 131072 linked, a loaded 131073 also shifts down to 2 and passes, while 196608 gives 3
    // and is refused.
    if ((loaded >> 16) == (linked_mpv_api_version() >> 16)) return std::nullopt;
    return MpvError{MpvError::Kind::VersionMismatch, 0, loaded};
}

std::string shortest_decimal(double v) {
    // std::to_chars in fixed form gives the shortest digits that read back as v, without an
    // exponent, and never looks at the locale.
    char buf[400];
    // Fixed form writes every place out, up to 309 digits for the largest doubles and under 330
    // characters for the smallest, so buf has room for both.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

platform::Result<std::shared_ptr<PreviewPlayer>> PreviewPlayer::create(const std::vector<MpvOption>& early_options) {
    // GTK sets the locale from the environment; libmpv parses numbers only in the C locale, and
    // refuses to start in any other.
    std::setlocale(LC_NUMERIC, "C");

    auto init_failure = [](const MpvError& e) { return platform::Error{"libmpv init: " + e.describe(), {}}; };
    // Asked before mpv_create, so that a library with another major version gets no call except
    // the one for its version number.
    if (auto mismatch = check_mpv_api_version(mpv_client_api_version())) return init_failure(*mismatch);
    mpv_handle* mpv = mpv_create();
    if (!mpv) return init_failure(null_error());
    // These have to be in place before mpv_initialize starts the core with them. Until the player
    // takes the handle over at the end, each failing step must destroy it before returning.
    for (const auto& [name, value] : early_options) {
        if (has_nul(name) || has_nul(value)) {
            mpv_terminate_destroy(mpv);
            return init_failure(null_error());
        }
        const int rc = mpv_set_option_string(mpv, name.c_str(), value.c_str());
        if (rc < 0) {
            mpv_terminate_destroy(mpv);
            return init_failure(raw(rc));
        }
    }
    if (const int rc = mpv_initialize(mpv); rc != 0) {
        mpv_terminate_destroy(mpv);
        return init_failure(raw(rc));
    }

    (void)set_flag(mpv, "osc", false);  // an older libmpv without the controller is fine
    // The preview reads a local file and seeks near where it plays: libmpv's default read-ahead
    // (150 MiB ahead, 50 MiB behind) only grows the heap, which keeps large blocks (heap_tuning.h).
    (void)set_text(mpv, "demuxer-max-bytes", std::to_string(kPreviewReadAheadBytes).c_str());
    (void)set_text(mpv, "demuxer-max-back-bytes", std::to_string(kPreviewReadBehindBytes).c_str());
    std::optional<MpvError> e;
    const char* context = nullptr;
    // The chain stops at the first property libmpv refuses, so e and context describe that one.
    // When none is refused, context stays null and must not be read.
    if ((e = set_int(mpv, "osd-level", 0)))
        context = "mpv osd-level";
    else if ((e = set_flag(mpv, "keepaspect", true)))
        context = "mpv keepaspect";
    else if ((e = set_text(mpv, "hwdec", "auto-safe")))
        context = "mpv hwdec";
    if (e) {
        mpv_destroy(mpv);
        return failure(context, *e);
    }
    return std::shared_ptr<PreviewPlayer>(new PreviewPlayer(mpv));
}

PreviewPlayer::~PreviewPlayer() {
    if (mpv_) mpv_destroy(mpv_);
}

// Caller holds mutex_. The drawing target goes to libmpv before the file, and a failure at either
// step leaves state_ and current_path_ as they were. Clip and rewind point are the caller's to
// set.
platform::Status PreviewPlayer::load_locked(std::string_view path, std::int64_t window_handle,
                                            std::string_view options) {
    if (window_handle != 0) {
        if (const int rc = platform::hand_preview_target(mpv_, window_handle); rc < 0)
            return failure("mpv wid", raw(rc));
    }
    std::vector<std::string_view> words{"loadfile", path, "replace"};
    if (!options.empty()) words.push_back(options);  // libmpv 0.35: flags, then per-file options
    if (auto e = command(mpv_, words)) return failure("mpv loadfile", *e);
    state_ = PreviewState::Playing;
    current_path_ = std::string(path);
    return {};
}

platform::Status PreviewPlayer::load(std::string_view path, std::optional<double> in_marker, std::int64_t window_handle,
                           std::optional<std::string> clip_id) {
    // std::mutex is not recursive: a thread that already holds it through mutex() must not call
    // this or the other locking methods.
    std::lock_guard lock(mutex_);
    if (platform::Status s = load_locked(path, window_handle, {}); !s.ok()) return s;
    current_clip_ = std::move(clip_id);
    // The marker does not move where playback starts; it is only kept for rewind.
    in_point_secs_ = in_marker.value_or(0.0);
    return {};
}

platform::Status PreviewPlayer::show(std::string_view path, std::string_view clip_id, std::optional<double> from,
                           std::optional<double> out_marker, std::int64_t window_handle) {
    // A negative start would count from the file's end in libmpv.
    const double start = std::isfinite(from.value_or(0.0)) ? std::max(0.0, from.value_or(0.0)) : 0.0;
    std::string options = "start=" + shortest_decimal(start) + ",keep-open=yes";
    // With from 12.5 and out_marker 20 the text becomes start=12.5,keep-open=yes,end=20; with
    // out_marker 12.5 it has no end part. The numbers must not follow the locale, since a decimal
    // comma would read as the separator between options.
    if (out_marker && std::isfinite(*out_marker) && *out_marker > start) options += ",end=" + shortest_decimal(*out_marker);
    std::lock_guard lock(mutex_);
    // A clip shown after a pause plays: a load alone keeps libmpv's "pause" as it was.
    if (auto e = set_flag(mpv_, "pause", false)) return failure("mpv resume", *e);
    if (platform::Status s = load_locked(path, window_handle, options); !s.ok()) return s;
    current_clip_ = std::string(clip_id);
    in_point_secs_ = start;
    return {};
}

// state_ picks the direction and moves only after libmpv took the change, so repeating a failed
// call tries the same direction again.
platform::Status PreviewPlayer::toggle_pause() {
    std::lock_guard lock(mutex_);
    switch (state_) {
        case PreviewState::Playing:
            if (auto e = set_flag(mpv_, "pause", true)) return failure("mpv pause", *e);
            state_ = PreviewState::Paused;
            return {};
        case PreviewState::Paused:
            if (auto e = set_flag(mpv_, "pause", false)) return failure("mpv resume", *e);
            state_ = PreviewState::Playing;
            return {};
        default: return {};
    }
}

platform::Status PreviewPlayer::resume() {
    std::lock_guard lock(mutex_);
    if (state_ != PreviewState::Paused) return {};
    if (auto e = set_flag(mpv_, "pause", false)) return failure("mpv resume", *e);
    state_ = PreviewState::Playing;
    return {};
}

platform::Status PreviewPlayer::seek(double secs) {
    std::lock_guard lock(mutex_);
    if (auto e = mpv_seek(mpv_, secs)) return failure("mpv seek", *e);
    return {};
}

platform::Status PreviewPlayer::rewind() {
    std::lock_guard lock(mutex_);
    if (auto e = mpv_seek(mpv_, in_point_secs_)) return failure("mpv seek", *e);
    return {};
}

// Caller holds mutex_. A refused stop leaves state, path and clip untouched.
platform::Status PreviewPlayer::stop_locked() {
    if (auto e = command(mpv_, {"stop"})) return failure("mpv stop", *e);
    state_ = PreviewState::Stopped;
    current_path_.reset();
    current_clip_.reset();
    return {};
}

platform::Status PreviewPlayer::stop() {
    std::lock_guard lock(mutex_);
    return stop_locked();
}

// For a caller that must not wait. False means either a held lock or a stop libmpv refused; the
// two are not told apart.
bool PreviewPlayer::stop_if_free() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return stop_locked().ok();
}

std::optional<double> PreviewPlayer::position() {
    std::lock_guard lock(mutex_);
    double secs = 0.0;
    // On a refusal secs would still hold its 0.0, which must not pass for a real position.
    if (mpv_get_property(mpv_, "time-pos", MPV_FORMAT_DOUBLE, &secs) != 0) return std::nullopt;
    return secs;
}

PreviewState PreviewPlayer::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

// Hands out a copy made under the lock, so it stays valid while another thread loads or stops.
std::optional<std::string> PreviewPlayer::current_path() {
    std::lock_guard lock(mutex_);
    return current_path_;
}

std::optional<std::string> PreviewPlayer::current_clip() {
    std::lock_guard lock(mutex_);
    return current_clip_;
}

double PreviewPlayer::in_point_secs() {
    std::lock_guard lock(mutex_);
    return in_point_secs_;
}

}  // namespace ruze::playback
