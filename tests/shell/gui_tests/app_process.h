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
#include <map>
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

// Removes the folder, with what is in it, at the end of the scope however the test ends.
struct ScratchDir {
    std::filesystem::path dir;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Kills and reaps the process at the end of the scope unless the test saw it end (pid = 0).
struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0) wait_exit(pid, std::chrono::milliseconds(0));
    }
};

// One GET on 127.0.0.1; the body of the answer, or empty when nothing answered.
inline std::string http_get(std::uint16_t port, const std::string& target) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
        ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    }
    ::close(s);
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls pred every 20 ms; false when it still fails at the limit.
template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The control port of the link sender named `name`, from its ready line in the log text; 0 while
// there is none.
inline std::uint16_t sender_ctrl_port(const std::string& log_text, const std::string& name) {
    const std::string ready = "[QZM] sender '" + name + "' ready at ";
    const auto at = log_text.find(ready);
    if (at == std::string::npos) return 0;
    const auto p = log_text.find("ctrl_port=", at);
    return p == std::string::npos ? 0 : std::uint16_t(std::stoul(log_text.substr(p + 10)));
}

struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string comm;
    char state = '?';
};

// Every process of the machine, from /proc.
inline std::vector<ProcessInfo> all_processes() {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        ProcessInfo p;
        p.pid = pid_t(std::stol(name));
        p.comm = stat.substr(open + 1, close - open - 1);
        p.state = stat[close + 2];
        p.ppid = pid_t(std::atol(stat.c_str() + close + 4));
        out.push_back(p);
    }
    return out;
}

// A stand-in tool ("sleep" started by a script's exec) that carries the marker in its
// environment, as the application under test does; zombies left out.
inline std::vector<pid_t> stand_in_tools(const std::string& marker) {
    std::vector<pid_t> out;
    for (const auto& p : all_processes())
        if (p.comm == "sleep" && p.state != 'Z' &&
            slurp("/proc/" + std::to_string(p.pid) + "/environ").find(marker) != std::string::npos)
            out.push_back(p.pid);
    return out;
}

// What each descriptor of the process refers to, by number.
inline std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        out[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), lec).string();
    }
    return out;
}

// The descriptors past the standard three that the process holds, as " fd=target" words, empty
// when there are none. A tool just started may hold a file of its own start-up (the loader's libc,
// its locale) for a moment, and a process caught inside exec may show no descriptors at all, so
// this waits up to `settle` for the list to stay empty over a few reads; one of ours would stay.
inline std::string extra_descriptors(pid_t pid, std::chrono::milliseconds settle) {
    auto extra = [pid] {
        std::string out;
        for (const auto& [fd, target] : descriptors_of(pid))
            if (fd > 2) out += " " + std::to_string(fd) + "=" + target;
        return out;
    };
    int empty_reads = 0;
    poll_until([&] { return (empty_reads = extra().empty() ? empty_reads + 1 : 0) >= 3; }, settle);
    return extra();
}

// How often part occurs in text (log lines, say).
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The web view's page processes of the application.
inline std::vector<pid_t> page_processes(pid_t app) {
    std::vector<pid_t> out;
    for (const auto& p : all_processes())
        if (p.ppid == app && p.comm.rfind("WebKitWebProces", 0) == 0 && p.state != 'Z') out.push_back(p.pid);
    return out;
}

}  // namespace ruze::test
