// Starting the real executable and the tools a window test needs, with argument vectors, and
// reading its log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ruze::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Starts argv[0] (looked up on PATH) with exactly this environment; standard output and error
// into `out` when given. The pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out = "") {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs a tool to its end and returns its standard output.
inline std::string run(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
    const std::string out = (scratch / "tool.out").string();
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) env.emplace_back(*p);
    pid_t pid = spawn(argv, env, out);
    if (pid < 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The line's message after "HH:MM:SS [LEVEL] ".
inline std::string message_of(const std::string& line) {
    const auto close = line.find("] ");
    return close == std::string::npos ? line : line.substr(close + 2);
}

// Waits for the process to end; its wait status, or none when it was still running at the limit
// (it is then killed and reaped).
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = -1;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done != 0) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
}

}  // namespace ruze::test
