// One process per data folder: an exclusive lock on a file in it, held for the process's life.
// The kernel lets the lock go however the process ends, so a file left by an ended process
// never holds a folder.
#pragma once

#include <string>
#include <sys/types.h>

namespace ruze::platform {

struct FolderLock {
    bool held = false;
    pid_t holder = 0;   // when not held: the process that holds it, 0 when it is not known
    std::string error;  // when not held and nobody holds it: why the lock file could not be used
};

// Takes the lock on `lock_file` (created when missing, the folder must exist) and writes this
// process's pid into it. Never blocks. The descriptor stays open, closed on exec, until the
// process ends.
FolderLock lock_folder(const std::string& lock_file);

}  // namespace ruze::platform
