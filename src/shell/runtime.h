// The executors on which command tasks run, apart from the job runner of the background jobs: a
// pool for the commands that read or edit the library, and a pool of its own for the live
// commands (fire, stop, playback state, quit) so that they never queue behind library work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/app_state.h"
#include "core/host.h"
#include "ingest/jobs.h"

namespace ruze::shell {

// Runs fn on a worker thread of the command pool, started on first use.
void spawn_task(std::function<void()> fn);
// Runs fn on the live pool.
void spawn_live_task(std::function<void()> fn);

// The live commands that order one thing about run one after the other, in the order they are
// handed over (the main thread hands the page's calls over as they arrive): those of the
// program outputs and the audio mix, and those of the preview player.
enum class LiveLane { Outputs, Preview };
// Runs fn on the live pool after every fn handed to the same lane before it.
void spawn_live_task(LiveLane lane, std::function<void()> fn);

// spawn_task as an executor value.
std::function<void(std::function<void()>)> task_executor();

// What the jobs started by commands and by start-up need: jobs on the job runner, their short
// follow-up tasks on the command pool.
ingest::JobEnv app_job_env(std::shared_ptr<core::Library> library, core::Host& host);

// Ends both pools: the tasks already running finish, queued ones are dropped. Blocks until the
// threads are joined.
void stop_command_pools();

}  // namespace ruze::shell
