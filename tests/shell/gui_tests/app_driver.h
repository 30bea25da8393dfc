// The whole application driven through its standard input (a driver executable that runs the
// real start-up and page and hands each "command {json}" line to the dispatcher, answering
// "ok|err command json" lines), for window tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruze::test {

// The driver with its standard input and output on pipes.
struct DriverApp {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffered;

    bool start(const char* path, const std::vector<std::string>& env, const std::filesystem::path& err) {
        int to[2], from[2];
        if (pipe(to) || pipe(from)) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int fd : {to[0], to[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<char*> e;
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        char* argv[] = {const_cast<char*>(path), nullptr};
        const int rc = posix_spawn(&pid, path, &fa, nullptr, argv, e.data());
        posix_spawn_file_actions_destroy(&fa);
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
        return rc == 0;
    }
    // Sends one command without waiting for its answer.
    bool send(const std::string& name, const std::string& args = "{}") {
        const std::string line = name + " " + args + "\n";
        return write(in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // Sends one command and waits for its answer line ("ok|err name json").
    std::string call(const std::string& name, const std::string& args = "{}") {
        if (!send(name, args)) return "write failed";
        return read_line(name, std::chrono::seconds(30));
    }
    // The next answer to `name`, as "ok json" or "err json"; "timeout" or "closed" without one.
    std::string read_line(const std::string& name, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
                std::string l = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                const auto first = l.find(' ');
                if (first != std::string::npos && l.compare(first + 1, name.size() + 1, name + " ") == 0)
                    return l.substr(0, first) + " " + l.substr(first + 2 + name.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "timeout";
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "closed";
            buffered.append(buf, static_cast<std::size_t>(n));
        }
    }
    int wait_exit(std::chrono::seconds limit) {
        int status = -1;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid = -1;
        // An end by a signal reads as the shell shows it (128 + the signal); -1 is no end in time.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~DriverApp() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// What every step run in the page starts with: a wait on a condition with a generous limit (a
// loaded machine is slow, never wrong).
inline constexpr const char* kPageStepWaits = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, fn, ms = 90000) => {
  const end = performance.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (performance.now() > end) throw new Error("timed out: " + what);
    await sleep(50);
  }
};
)JS";

// The JSON of a step's "ok" answer; null for any other answer.
inline nlohmann::json step_result(const std::string& answer) {
    if (answer.rfind("ok ", 0) != 0) return nlohmann::json();
    return nlohmann::json::parse(answer.substr(3), nullptr, false);
}

}  // namespace ruze::test
