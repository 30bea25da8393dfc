// The media folders of the settings as the jobs and the folder commands use them. An empty folder
// setting would put files at the top of the file system ("{folder}/{name}" gives "/{name}"), and
// one that cannot be made or written to fails every job: both give way to the default folder.
#pragma once

#include <cstdint>
#include <string>

#include "core/host.h"

namespace ruze::ingest {

enum class MediaFolder : std::uint8_t { Downloads, Proxies, Thumbnails };

// The application's own folder of that kind (the start-up default of the setting).
std::string default_media_folder(MediaFolder kind);

struct UsableFolder {
    std::string path;
    std::string notice;  // empty when the setting itself is used
};

// The folder to write into: the setting when it names a folder that exists (or can be made) and
// takes new files, else the default folder, with a notice that says why.
UsableFolder usable_folder(const std::string& setting, MediaFolder kind);

// usable_folder, telling the operator of a fall-back once per setting text (every clip of a
// dropped batch would otherwise repeat it) and writing it to the log each time.
std::string folder_for_job(const std::string& setting, MediaFolder kind, core::Host* host);

// For readers that make nothing (scans, removals): an empty setting reads as the default folder,
// where the jobs put their files instead.
std::string folder_for_reading(const std::string& setting, MediaFolder kind);

}  // namespace ruze::ingest
