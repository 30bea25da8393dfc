// Starting child processes that never outlive the application and inherit nothing of it.
//
// Every child is started from one long-lived spawner thread (the parent-death signal follows the
// thread that started the child, so a short-lived caller thread must not be the parent), without
// copying the application's address space (as vfork: nothing of the parent's memory becomes
// copy-on-write, so no live thread's page faults again after a start), in a process group
// of its own, with SIGKILL as its parent-death signal, the signal mask and dispositions reset,
// and no descriptor but its standard three. Each live child is registered until it is reaped, so
// that the application's shutdown can kill every group and see none remain.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ruze::platform {

struct ChildSpec {
    std::string program;            // a path, or a bare name looked up on PATH
    std::vector<std::string> args;  // one element per argument, never joined into a shell line
    int out_fd = -1;                // becomes standard output; -1: /dev/null
    int err_fd = -1;                // becomes standard error; -1: /dev/null
};

// Starts the child. Returns 0 with pid set, or the system's error number (ENOENT for a program
// that is not found, whatever made the exec fail otherwise).
int spawn_child(const ChildSpec& spec, pid_t& pid);

// Kills the child's process group while it is registered (a reaped child's id may be reused).
void kill_child_group(pid_t pid);

// Reaps the child (waiting for it) and unregisters it. Returns its wait status.
int reap_child(pid_t pid);

// Unregisters a child that its owner is about to reap by itself.
void forget_child(pid_t pid);

// Kills the process group of every registered child.
void kill_all_children();

// Number of children started and not yet reaped.
std::size_t live_child_count();

// Kills every group and waits until each registered child has been reaped by its owner, at most
// until the deadline. True when none is left.
bool kill_all_children_and_wait(std::chrono::steady_clock::time_point deadline);

}  // namespace ruze::platform
