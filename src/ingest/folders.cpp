#include "ingest/folders.h"

#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <mutex>
#include <optional>

#include "core/events.h"
#include "model/state_store.h"
#include "platform/log.h"

namespace ruze::ingest {
namespace fs = std::filesystem;

namespace {

const char* subdir_of(MediaFolder kind) {
    switch (kind) {
        case MediaFolder::Downloads: return "downloads";
        case MediaFolder::Proxies: return "proxy";
        case MediaFolder::Thumbnails: return "thumbnails";
    }
    return "downloads";
}

const char* label_of(MediaFolder kind) {
    switch (kind) {
        case MediaFolder::Downloads: return "Download";
        case MediaFolder::Proxies: return "Proxy";
        case MediaFolder::Thumbnails: return "Thumbnail";
    }
    return "Download";
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Why files cannot go into the folder, or empty when they can.
std::string unusable_because(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ec.message();
    if (!fs::is_directory(folder, ec)) return "not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::error_code(errno, std::generic_category()).message();
    return {};
}

}  // namespace

std::string default_media_folder(MediaFolder kind) {
    return model::app_data_subdir(subdir_of(kind));
}

UsableFolder usable_folder(const std::string& setting, MediaFolder kind) {
    const std::string fallback = default_media_folder(kind);
    std::string why = blank(setting) ? "no folder is set" : unusable_because(setting);
    if (why.empty()) return {setting, {}};
    const std::string named = blank(setting) ? std::string() : " '" + setting + "'";
    return {fallback, std::string(label_of(kind)) + " folder" + named + " cannot be used (" + why + "); using " +
                          fallback + " instead"};
}

std::string folder_for_job(const std::string& setting, MediaFolder kind, core::Host* host) {
    UsableFolder use = usable_folder(setting, kind);
    // The setting last told of, per kind; forgotten once a usable one is seen, so that a folder
    // that fails again later is told of again.
    static std::mutex mutex;
    static std::optional<std::string> told[3];
    bool tell;
    {
        std::lock_guard lock(mutex);
        std::optional<std::string>& last = told[static_cast<std::size_t>(kind)];
        if (use.notice.empty()) {
            last.reset();
            return use.path;
        }
        tell = last != setting;
        last = setting;
    }
    // No folder set is the plain default, told of once as information; a folder that is set but
    // cannot be used is a fault and stays in the Messages panel.
    const bool fault = !blank(setting);
    if (fault)
        platform::log::warn("[folders] " + use.notice);
    else
        platform::log::info("[folders] " + use.notice);
    if (tell && host) core::emit_notify(*host, "Settings", fault ? "warning" : "info", use.notice);
    return use.path;
}

std::string folder_for_reading(const std::string& setting, MediaFolder kind) {
    return blank(setting) ? default_media_folder(kind) : setting;
}

}  // namespace ruze::ingest
