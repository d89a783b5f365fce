#pragma once

#include <sys/types.h>

#include <vector>

namespace merovane::testkit {

// Pids of this process's children, zombies included.
std::vector<pid_t> child_pids();

}  // namespace merovane::testkit
