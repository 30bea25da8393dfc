/*
 * Keeps the library and its side files on disk in one data folder that is worked out from the
 * environment on each call. A save turns the state into text and a generation number under the
 * caller's library lock, then writes that text under a separate write lock, where the generation
 * decides whether it still may replace the file. State, volumes and peaks all go through one
 * temporary-file-and-rename routine. At start-up load_state yields a library, repair_loaded_state
 * gives it a scene and an active id, and load_peaks fills in the waveforms that the state file
 * leaves null.
 */
#include "model/state_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "model/json.h"
#include "model/serialize.h"

namespace ruze::model {

namespace {

const char kAppFolder[] = "dorv-ruze";
const char kStateFileName[] = "dorv-ruze.json";
const char kVolumesFileName[] = "dorv-ruze.volumes.json";

void (*g_hook_before_rename)() = nullptr;

// An unset, empty or non-UTF-8 variable all come back as an empty string, so callers have one test
// for "use the next fallback".
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !json::is_valid_utf8(v)) return {};
    return v;
}

std::string system_error(int err) { return std::strerror(err); }

// "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x", so the result can be opened
// or created as a folder in each case.
std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// write() may take fewer bytes than offered, so the loop advances by what was taken and retries
// after a signal. On false, errno still holds the cause for the caller.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The whole file; an empty error text on success.
std::string read_whole_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    struct stat st {};
    // The size is only a hint for the allocation; the loop below reads until end of file, so a
    // file that changes size meanwhile is still read to its end. Bytes are appended, so a reused
    // buffer must be cleared by the caller.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close(), which may overwrite errno.
            int err = errno;
            ::close(fd);
            return system_error(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

// lstat does not follow links, so a dangling link counts as present: load_state then reports a
// read error instead of starting a new library.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string create_private_dirs(const std::string& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? std::string{} : system_error(ENOTDIR);
    }
    // Create each missing level from the top down.
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        // Stops at each slash and at the end: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
        if (i != dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        // EEXIST is passed over because upper levels usually exist and another thread or process
        // may create one first. Whether the last one really is a folder is settled by the stat
        // after the loop.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);
    }
    if (::stat(dir.c_str(), &st) != 0) return system_error(errno);
    return S_ISDIR(st.st_mode) ? std::string{} : system_error(ENOTDIR);
}

namespace {

std::string write_atomically(const std::string& path, std::string_view bytes, void (*hook)()) {
    // The name is fixed for a given path, so two writers of the same path must not overlap; state
    // saves hold g_write_lock for this.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return system_error(errno);
    // The flush must come before the rename: otherwise a crash could leave the final name pointing
    // at content that never reached the disk.
    bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int err = errno;
    // close() can report a late write error, which also cancels the rename. An earlier failure
    // keeps its own error code.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && hook) hook();
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return system_error(err);
    }
    // Makes the rename itself durable; the new content is already on disk either way.
    int dfd = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

std::string write_file_atomically(const std::string& path, std::string_view bytes) {
    return write_atomically(path, bytes, nullptr);
}

void set_save_hook_before_rename(void (*hook)()) { g_hook_before_rename = hook; }

std::string app_data_dir() {
    std::string base = env_text("LOCALAPPDATA");
    if (base.empty()) {
        base = env_text("XDG_DATA_HOME");
        if (base.empty() || base[0] != '/') {  // relative values are to be ignored
            std::string home = env_text("HOME");
            if (home.empty()) {
                if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
            }
            base = home + "/.local/share";
        }
    }
    return base + "/" + kAppFolder;
}

std::string app_data_subdir(std::string_view name) { return app_data_dir() + "/" + std::string(name); }

std::string state_file_path() { return app_data_dir() + "/" + kStateFileName; }

std::string log_file_path() { return app_data_dir() + "/dorv-ruze.log"; }

namespace {

// Every save takes a generation under the library lock, so generations follow the library's
// changes; the file is written under its own lock, and a text older than the one on disk is not
// written over it.
std::atomic<std::uint64_t> g_save_generation{0};
// Guards g_written_generation and the state file's temporary file together, so the check, the
// write and the update are one step.
std::mutex g_write_lock;
std::uint64_t g_written_generation = 0;

platform::Status write_state_text(std::string_view text, std::uint64_t generation) {
    std::string dir = app_data_dir();
    std::string path = dir + "/" + kStateFileName;
    if (std::string err = create_private_dirs(dir); !err.empty()) return platform::Error{"creating " + dir, {err}};
    std::lock_guard<std::mutex> hold(g_write_lock);
    // If generation 5 is on disk and 4 arrives late, 4 is dropped and reported as success, since
    // newer content is already saved. An equal generation passes, so a failed write can be tried
    // again.
    if (generation < g_written_generation) return {};
    std::string err = write_atomically(path, text, g_hook_before_rename);
    if (!err.empty()) return platform::Error{"writing " + path, {err}};
    // Raised only after a successful write; a failed newer save therefore does not block an older
    // one that is still waiting.
    g_written_generation = generation;
    return {};
}

}  // namespace

std::string volumes_file_path() { return app_data_dir() + "/" + kVolumesFileName; }

platform::Status write_volumes_file(const ClipVolumeList& volumes) {
    const std::string dir = app_data_dir();
    const std::string path = volumes_file_path();
    if (volumes.empty()) {
        // A file that is already absent is the wanted result, so ENOENT is not a failure.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::Error{"writing " + path, {system_error(errno)}};
        return {};
    }
    if (std::string err = create_private_dirs(dir); !err.empty()) return platform::Error{"creating " + dir, {err}};
    std::string text;
    json::Writer w(text, false);
    w.begin_object();
    for (const auto& [id, volume] : volumes) {
        w.key(id);
        w.number(volume);
    }
    w.end_object();
    if (std::string err = write_file_atomically(path, text); !err.empty()) return platform::Error{"writing " + path, {err}};
    return {};
}

platform::Result<ClipVolumeList> read_volumes_file() {
    const std::string path = volumes_file_path();
    if (!path_exists(path)) return ClipVolumeList{};
    std::string text;
    if (std::string err = read_whole_file(path, text); !err.empty()) return platform::Error{"reading " + path, {err}};
    if (!json::is_valid_utf8(text)) return platform::Error{"reading " + path, {"stream did not contain valid UTF-8"}};
    ClipVolumeList volumes;
    try {
        json::Reader r(text);
        r.begin_object("a map of clip volumes");
        std::string_view key;
        while (r.next_key(key)) {
            std::string id(key);
            const double v = r.read_double();
            // An unusable value costs only its own entry: {"a":0.5,"b":1.5} yields just "a". Text
            // that fails to parse fails the whole read.
            if (std::isfinite(v) && v >= 0.0 && v <= 1.0) volumes.emplace_back(std::move(id), v);
        }
        r.finish();
    } catch (const json::ParseError& e) {
        return platform::Error{"parsing " + path, {e.what()}};
    }
    return volumes;
}

// The static snapshot keeps its buffer between calls, and its lock is held through the disk write,
// so concurrent callers save one after another.
platform::Status save_state(const State& state) {
    static std::mutex kept_lock;
    static StateSnapshot kept;
    std::lock_guard<std::mutex> guard(kept_lock);
    snapshot_state_into(state, kept);
    return write_state_snapshot(kept);
}

void snapshot_state_into(const State& state, StateSnapshot& snapshot) {
    serialize_state_pretty_into(state, snapshot.text);
    snapshot.generation = ++g_save_generation;
}

// The snapshot may come back with its text emptied, so it must be filled by snapshot_state_into
// again before another write.
platform::Status write_state_snapshot(StateSnapshot& snapshot) {
    platform::Status written = write_state_text(snapshot.text, snapshot.generation);
    // Swapping with a fresh string releases the memory, where clear() would keep the capacity.
    if (snapshot.text.capacity() > (64u << 20)) std::string().swap(snapshot.text);  // don't hold on to a freak
    return written;
}

platform::Result<State> load_state() {
    std::string path = state_file_path();
    std::string read_msg = "reading " + path;
    std::string parse_msg = "parsing " + path;
    if (!path_exists(path)) {
        // The bare file name is relative, so this looks in the working folder. Only when both
        // files are absent is a new library made; an existing file that can't be read or parsed is
        // an error, so it is not mistaken for a first start.
        if (!path_exists(kStateFileName)) {
            State st;
            Scene scene = new_scene("Scene 1");
            st.active_scene_id = scene.id;
            st.scenes.push_back(std::move(scene));
            return st;
        }
        path = kStateFileName;
        read_msg = "reading legacy dorv-ruze.json";
        parse_msg = "parsing legacy dorv-ruze.json";
    }
    std::string text;
    if (std::string err = read_whole_file(path, text); !err.empty()) return platform::Error{read_msg, {err}};
    if (!json::is_valid_utf8(text)) return platform::Error{read_msg, {"stream did not contain valid UTF-8"}};
    platform::Result<State> st = deserialize_state(text);
    if (!st) return platform::Error{parse_msg, {st.error().message}};
    return st;
}

void repair_loaded_state(State& state) {
    if (state.scenes.empty()) {
        Scene scene = new_scene("Scene 1");
        for (const auto& item : state.media) scene.media_ids.push_back(item.id);
        state.active_scene_id = scene.id;
        state.scenes.push_back(std::move(scene));
    }
    // front() relies on the block above having left at least one scene.
    if (!state.active_scene_id) state.active_scene_id = state.scenes.front().id;
}

Settings default_settings() {
    Settings s;
    s.announce_name = env_text("COMPUTERNAME");
    if (s.announce_name.empty()) {
        // This machine's name, so that two machines on one network can be told apart.
        char host[256] = {};
        // One byte is held back from the zeroed buffer, so the name stays terminated even if it is
        // cut to fit.
        if (::gethostname(host, sizeof host - 1) == 0) s.announce_name = host;
    }
    if (s.announce_name.empty()) s.announce_name = "DORV Media";
    s.download_path = app_data_subdir("downloads");
    s.proxy_media_path = app_data_subdir("proxy");
    s.thumbnail_cache_path = app_data_subdir("thumbnails");
    return s;
}

bool id_is_safe_file_stem(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // A NUL would end the path early once it is passed as a C string, dropping the ".peaks.bin"
    // suffix.
    return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// "/p" and "/p/" give the same path, and an empty folder gives a relative one. The id is not
// checked here; callers test it with id_is_safe_file_stem first.
std::string peaks_file_path(const std::string& folder, std::string_view id) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += id;
    path += ".peaks.bin";
    return path;
}

platform::Status write_peaks_file(const std::string& folder, std::string_view id, const std::vector<float>& peaks) {
    if (!id_is_safe_file_stem(id))
        return platform::Error{"refusing clip id " + json::quoted(id) + " as a file name", {}};
    std::string path = peaks_file_path(folder, id);
    if (std::string err = create_private_dirs(parent_of(path)); !err.empty())
        return platform::Error{"creating " + parent_of(path), {err}};
    std::string bytes(peaks.size() * 4, '\0');
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &peaks[i], 4);
        // Lowest byte first whatever the machine's own order: 1.0f has the bits 0x3f800000 and is
        // stored as 00 00 80 3f.
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    if (std::string err = write_file_atomically(path, bytes); !err.empty())
        return platform::Error{"writing " + path, {err}};
    return {};
}

void load_peaks(State& state, const std::string& proxy_folder) {
    std::string bytes;
    for (auto& item : state.media) {
        if (!id_is_safe_file_stem(item.id)) continue;
        // Inline peaks are moved out to the cache because the state file's text writes them as
        // null. A failed write is ignored: the clip still has its peaks in memory for this run.
        if (item.waveform_peaks) {
            (void)write_peaks_file(proxy_folder, item.id, *item.waveform_peaks);
            continue;
        }
        // The buffer is shared by all clips and read_whole_file appends, so without this a clip
        // would get the previous clip's samples too.
        bytes.clear();
        // A missing or unreadable cache file leaves this clip's peaks null and the loop goes on.
        if (!read_whole_file(peaks_file_path(proxy_folder, item.id), bytes).empty()) continue;
        // Whole floats only: a 10-byte file gives 2 peaks and its last 2 bytes are left out.
        std::vector<float> peaks(bytes.size() / 4);
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            std::uint32_t bits = 0;
            for (int b = 0; b < 4; ++b)
                bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
            std::memcpy(&peaks[i], &bits, 4);
        }
        item.waveform_peaks = std::move(peaks);
    }
}

}  // namespace ruze::model
