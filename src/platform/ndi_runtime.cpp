/*
 * Finds the NDI library, loads it once and drives senders through its resolved entry points.
 * NdiRuntime::acquire loads and initialises under the mutex of the shared state and counts the
 * reference; the destructor counts it back and shuts the runtime down at zero. Each NdiSender
 * keeps a runtime reference, so the runtime can't be shut down while a sender still uses it. A
 * library that loaded stays in place, so a later acquire only initialises again.
 */
#include "platform/ndi_runtime.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

namespace ruze::platform {
namespace {

constexpr const char* kInitFailed = "Failed to initialize the NDI runtime";

struct Candidate {
    const char* env;
    const char* file;
};
constexpr Candidate kCandidates[] = {{"NDI_RUNTIME_DIR_V6", "libndi.so.6"}, {"NDI_RUNTIME_DIR_V5", "libndi.so.5"}};

// stat follows symbolic links, so a link to the library counts, while a folder or a dangling link
// doesn't.
bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The runtime's state in this process: the library stays loaded once loaded (unloading a
// runtime with threads of its own is not safe); the count is of live NdiRuntime references.
struct Shared {
    // Guards the other fields, and is held across load, initialize and destroy so that a first
    // acquire can't overlap a last release.
    std::mutex mutex;
    void* library = nullptr;
    NdiApi api;
    int refs = 0;
};

Shared& shared() {
    static Shared* s = new Shared;  // outlives every sender, whatever the order of exit
    return *s;
}

template <class Fn>
bool resolve(void* lib, const char* name, Fn& out, std::string& missing) {
    out = reinterpret_cast<Fn>(::dlsym(lib, name));
    // Keeps the first missing name only, so the error names one entry point even when several are
    // absent.
    if (!out && missing.empty()) missing = name;
    return out != nullptr;
}

// Loads the library and resolves the entry points; the error text names what failed.
bool load(Shared& s, std::string& error) {
    if (s.library) return true;
    std::optional<std::string> path = ndi_shim_runtime_path();
    if (!path) {
        error = "NDI runtime not found (libndi.so.6 in NDI_RUNTIME_DIR_V6, libndi.so.5 in NDI_RUNTIME_DIR_V5, or on the loader path)";
        return false;
    }
    void* lib = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        error = "loading " + *path + ": " + (why ? why : "unknown error");
        return false;
    }
    // Filled in locally and copied to the shared state only when complete: a non-null s.library
    // therefore means that every pointer in s.api is set.
    NdiApi api;
    std::string missing;
    resolve(lib, "NDIlib_initialize", api.initialize, missing);
    resolve(lib, "NDIlib_destroy", api.destroy, missing);
    resolve(lib, "NDIlib_send_create", api.send_create, missing);
    resolve(lib, "NDIlib_send_destroy", api.send_destroy, missing);
    resolve(lib, "NDIlib_send_send_video_v2", api.send_video_v2, missing);
    resolve(lib, "NDIlib_send_send_video_async_v2", api.send_video_async_v2, missing);
    resolve(lib, "NDIlib_send_send_audio_v3", api.send_audio_v3, missing);
    if (!missing.empty()) {
        ::dlclose(lib);
        error = *path + " has no " + missing;
        return false;
    }
    s.library = lib;
    s.api = api;
    return true;
}

}  // namespace

std::optional<std::string> ndi_shim_runtime_path() {
    for (const auto& c : kCandidates) {
        const char* dir = std::getenv(c.env);
        // An empty variable counts as unset. Both folders are tried before the loader path, so
        // libndi.so.5 in the V5 folder wins over a libndi.so.6 that only the loader can find.
        if (dir && *dir) {
            std::string path = std::string(dir) + "/" + c.file;
            if (is_regular_file(path)) return path;
        }
    }
    for (const auto& c : kCandidates) {
        // RTLD_NOLOAD yields a handle only if the library is already in the process; otherwise it
        // is loaded just to learn its path.
        void* h = ::dlopen(c.file, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
        if (!h) h = ::dlopen(c.file, RTLD_LAZY | RTLD_LOCAL);
        if (!h) continue;
        std::string path = c.file;
        link_map* lm = nullptr;
        // The name belongs to the loader's record, so it is copied before the handle is closed.
        if (::dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && *lm->l_name) path = lm->l_name;
        ::dlclose(h);
        return path;
    }
    return std::nullopt;
}

Result<std::shared_ptr<NdiRuntime>> NdiRuntime::acquire() {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    if (s.refs == 0) {
        std::string error;
        if (!load(s, error)) return Error{kInitFailed, {error}};
        // The count is still 0 here, so the next acquire comes back to this call.
        if (!s.api.initialize()) return Error{kInitFailed, {"NDIlib_initialize failed"}};
    }
    ++s.refs;
    return std::shared_ptr<NdiRuntime>(new NdiRuntime(s.api));
}

NdiRuntime::~NdiRuntime() {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    // Counts NdiRuntime objects, not copies of the shared_ptr: two acquire calls make 2, and
    // destroy runs when the second object goes.
    if (--s.refs == 0) s.api.destroy();
}

Result<std::unique_ptr<NdiSender>> NdiSender::create(std::shared_ptr<NdiRuntime> runtime, const std::string& name,
                                                     bool clock_video, bool clock_audio) {
    NDIlib_send_create_t settings{};
    settings.p_ndi_name = name.c_str();
    settings.p_groups = nullptr;
    settings.clock_video = clock_video;
    settings.clock_audio = clock_audio;
    NDIlib_send_instance_t inst = runtime->api().send_create(&settings);
    if (!inst) return Error{kInitFailed, {"Failed to create NDI send instance"}};
    return std::unique_ptr<NdiSender>(new NdiSender(std::move(runtime), inst));
}

NdiSender::~NdiSender() {
    {
        // The flush of one sender must not overlap another's (the runtime's rule).
        static std::mutex flush_mutex;
        std::lock_guard lock(flush_mutex);
        NDIlib_video_frame_v2_t empty{};
        runtime_->api().send_video_async_v2(instance_, &empty);
    }
    // runtime_ is released only after this body, so the instance is gone before a last reference
    // can trigger destroy.
    runtime_->api().send_destroy(instance_);
}

void NdiSender::send_video(const NDIlib_video_frame_v2_t& frame) const { runtime_->api().send_video_v2(instance_, &frame); }

void NdiSender::send_audio(const NDIlib_audio_frame_v3_t& frame) const { runtime_->api().send_audio_v3(instance_, &frame); }

}  // namespace ruze::platform
