// Remote clips: the commands that add or re-download them and the job that downloads one.
#pragma once

#include <string>
#include <string_view>

#include "ingest/jobs.h"

namespace ruze::ingest {

// "you_tube" for the YouTube site or its short links, "vimeo" for Vimeo, else "remote_video":
// plain substring tests on the whole link, in that order.
model::MediaKind remote_kind_for_url(std::string_view url);

// Downloads the clip, then probes it and gives it a thumbnail or peaks and, when due, a proxy.
// Every stage is written into the clip found again by id, saved, and announced as "media-updated";
// failures reach the operator as "dorv-notify" notices.
// The download runs in the download lane, the probe, thumbnail and peaks in the quick lane and the
// proxy in the proxy lane, each letting go of its slot when it ends.
// A step that fails for a reason that can pass is tried again after the pauses of tool_limits().
void download_remote_media(const JobFlow& job, const std::string& clip_id, const std::string& url,
                           const model::Settings& settings, model::MediaKind kind, std::size_t retries = 0);

// Starts download_remote_media as a "download" job labelled with the clip id.
void spawn_download_job(const JobEnv& env, const std::string& clip_id, const std::string& url, model::MediaKind kind,
                        model::Settings settings);

// The start-up hook that resumes an interrupted download.
DownloadStarter download_starter(const JobEnv& env);

// Adds a clip for an http or https link (or answers the clip that already has that source) and
// starts its download.
platform::Result<model::MediaItem> add_remote_media(core::AppState& app, const JobEnv& env, const std::string& url);

// Downloads the clip's source again; a download of the clip that still runs is stopped first.
platform::Status retry_download(core::AppState& app, const JobEnv& env, const std::string& id);

}  // namespace ruze::ingest
