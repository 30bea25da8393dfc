#include "shell/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ruze::shell {

namespace {
// Commands may block their worker (saves, bounded sleeps, waits on child processes), so the pool
// keeps a few more threads than cores. Never destroyed: tasks may still run while the process ends.
boost::asio::thread_pool& pool() {
    static auto* p = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency() * 2));
    return *p;
}
}  // namespace

void spawn_task(std::function<void()> fn) { boost::asio::post(pool(), std::move(fn)); }

std::function<void(std::function<void()>)> task_executor() {
    return [](std::function<void()> fn) { spawn_task(std::move(fn)); };
}

}  // namespace ruze::shell
