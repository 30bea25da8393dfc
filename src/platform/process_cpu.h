// The CPU time that processes have used, as the kernel counts it (/proc), so that a tool run can
// be judged by whether it is working rather than by the clock.
#pragma once

#include <cstdint>
#include <optional>

#include <sys/types.h>

namespace ruze::platform {

// The CPU time (user and system, in clock ticks) used so far by the processes of the group: each
// live member's own, with what it has collected from its children that ended. None when /proc
// cannot be read.
std::optional<std::uint64_t> group_cpu_ticks(pid_t pgid);

}  // namespace ruze::platform
