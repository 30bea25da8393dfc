// dorv-ruze-web-launch DIE_WITH_PARENT HELPER PROCESS_ID IPC_FD PID_FD [ARGS...]: tells WebKit,
// on PID_FD, that this process is its helper, then becomes HELPER with the same pid (see
// web_process_launch.h). The helper gets a socket of its own to tell its pid on, which nobody
// reads: WebKit has heard it already.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool tell_pid(int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred me{::getpid(), ::geteuid(), ::getegid()};
    std::memcpy(CMSG_DATA(c), &me, sizeof me);
    for (;;) {
        if (::sendmsg(fd, &msg, MSG_NOSIGNAL) == 1) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s DIE_WITH_PARENT HELPER PROCESS_ID IPC_FD PID_FD [ARGS...]\n", argv[0]);
        return 127;
    }
    // First of all: until WebKit has the pid, a death here is fatal to the application.
    const int pid_fd = std::atoi(argv[5]);
    if (!tell_pid(pid_fd)) {
        std::perror("dorv-ruze-web-launch: telling the pid");
        return 1;
    }
    ::close(pid_fd);
    if (argv[1][0] == '1') {
        const pid_t parent = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have gone before the signal was set: then nobody waits for a helper.
        if (::getppid() != parent) return 1;
    }
    int own[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, own) != 0) {
        std::perror("dorv-ruze-web-launch: socketpair");
        return 1;
    }
    char own_fd[16];
    std::snprintf(own_fd, sizeof own_fd, "%d", own[0]);
    // The helper's own arguments, in place: HELPER PROCESS_ID IPC_FD OWN_PID_FD [ARGS...].
    argv[5] = own_fd;
    ::execv(argv[2], argv + 2);
    std::perror("dorv-ruze-web-launch: exec");
    return 127;
}
