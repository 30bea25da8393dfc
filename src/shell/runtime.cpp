#include "shell/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ingest/job_runner.h"

namespace ruze::shell {

namespace {
// Command tasks wait only for short locks and bounded channel sends, never for a tool or a job,
// so a few threads per core are plenty. Never destroyed: the shutdown stops and joins them.
boost::asio::thread_pool& pool() {
    static auto* p = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency() * 2));
    return *p;
}
boost::asio::thread_pool& live_pool() {
    static auto* p = new boost::asio::thread_pool(4);
    return *p;
}
using LiveStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
LiveStrand& live_strand(LiveLane lane) {
    static auto* outputs = new LiveStrand(live_pool().get_executor());
    static auto* preview = new LiveStrand(live_pool().get_executor());
    return lane == LiveLane::Outputs ? *outputs : *preview;
}
}  // namespace

void spawn_task(std::function<void()> fn) { boost::asio::post(pool(), std::move(fn)); }

void spawn_live_task(std::function<void()> fn) { boost::asio::post(live_pool(), std::move(fn)); }

void spawn_live_task(LiveLane lane, std::function<void()> fn) { boost::asio::post(live_strand(lane), std::move(fn)); }

std::function<void(std::function<void()>)> task_executor() {
    return [](std::function<void()> fn) { spawn_task(std::move(fn)); };
}

ingest::JobEnv app_job_env(std::shared_ptr<core::Library> library, core::Host& host) {
    ingest::JobEnv env;
    env.library = std::move(library);
    env.host = &host;
    env.executor = ingest::job_executor(ingest::Lane::Quick);
    env.proxies = ingest::job_executor(ingest::Lane::Proxy);
    env.downloads = ingest::job_executor(ingest::Lane::Download);
    env.tasks = task_executor();
    return env;
}

void stop_command_pools() {
    live_pool().stop();
    pool().stop();
    live_pool().join();
    pool().join();
}

}  // namespace ruze::shell
