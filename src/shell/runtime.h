// The asynchronous runtime on which command tasks and jobs run: one process-wide worker pool.
#pragma once

#include <functional>

namespace ruze::shell {

// Runs fn on a worker thread of the pool, started on first use.
void spawn_task(std::function<void()> fn);

// spawn_task as an executor value, for the job registry and the command context.
std::function<void(std::function<void()>)> task_executor();

}  // namespace ruze::shell
