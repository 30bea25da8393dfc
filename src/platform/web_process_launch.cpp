#include "platform/web_process_launch.h"

#include <gio/gio.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifndef RUZE_WEB_LAUNCHER_BUILD_PATH
#define RUZE_WEB_LAUNCHER_BUILD_PATH ""
#endif

namespace ruze::platform {
namespace {

// Set once, before the first web view; read on whatever thread WebKit starts a helper from.
std::atomic<const std::string*> g_launcher{nullptr};

// The helpers started, as a ring of the last few pids: WebKit has at most a few at a time.
std::array<std::atomic<pid_t>, 16> g_helpers{};
std::atomic<unsigned> g_next_helper{0};

void remember_helper(GSubprocess* process) {
    const char* id = process ? g_subprocess_get_identifier(process) : nullptr;
    if (!id) return;
    g_helpers[g_next_helper.fetch_add(1) % g_helpers.size()].store(pid_t(std::atol(id)));
}

// Whether pid is a child of this process (a zombie still is), from /proc: a pid that a reaped
// helper left may belong to another process by now.
bool is_own_child(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    const char* close = std::strrchr(text, ')');
    if (!close || close[1] == 0 || close[2] == 0) return false;
    return pid_t(std::atol(close + 4)) == ::getpid();
}

bool is_webkit_helper(const char* path) {
    const std::string_view p(path);
    const std::string_view name = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
    return p.find("/webkit2gtk-") != std::string_view::npos &&
           (name == "WebKitWebProcess" || name == "WebKitNetworkProcess" || name == "WebKitGPUProcess");
}

bool is_number(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

bool start_web_helpers_through(const std::string& launcher_path) {
    if (launcher_path.empty() || ::access(launcher_path.c_str(), X_OK) != 0) return false;
    static const std::string kept = launcher_path;
    g_launcher.store(&kept);
    return true;
}

std::string web_helper_launcher_path() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, std::size_t(n));
        dir.erase(dir.rfind('/') + 1);
        const std::string beside = dir + "dorv-ruze-web-launch";
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return RUZE_WEB_LAUNCHER_BUILD_PATH;
}

void kill_web_helpers() {
    for (auto& slot : g_helpers) {
        const pid_t pid = slot.load();
        if (pid > 0 && is_own_child(pid)) ::kill(pid, SIGKILL);
    }
}

}  // namespace ruze::platform

// WebKit starts its helpers with this GIO call (argv: the helper, its process identifier, its
// IPC socket, the socket on which it tells its pid). The executable's definition comes before
// GIO's for every library of the process (it is exported: see this folder's CMakeLists.txt); any
// other start goes to GIO's as it is.
extern "C" GSubprocess* g_subprocess_launcher_spawnv(GSubprocessLauncher* self, const gchar* const* argv,
                                                    GError** error) {
    using Spawn = GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**);
    static const Spawn gio = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
    if (!gio) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "g_subprocess_launcher_spawnv not found");
        return nullptr;
    }
    const std::string* launcher = ruze::platform::g_launcher.load();
    if (!launcher || !argv || !argv[0] || !ruze::platform::is_webkit_helper(argv[0]) || !argv[1] || !argv[2] ||
        !ruze::platform::is_number(argv[3]))
        return gio(self, argv, error);
    // The helper dies with its parent only when that is the main thread, which lives as long as
    // the process: a parent-death signal follows the thread that started the child.
    const bool from_main_thread = ::syscall(SYS_gettid) == ::getpid();
    std::vector<const gchar*> args{launcher->c_str(), from_main_thread ? "1" : "0"};
    for (const gchar* const* a = argv; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    GSubprocess* process = gio(self, args.data(), error);
    ruze::platform::remember_helper(process);
    return process;
}
