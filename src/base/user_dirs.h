#pragma once

#include <string>

namespace merovane {

// The value of an environment variable, or empty when it is unset.
std::string env_text(const char* name);

// HOME when set and not empty, else the password database's home directory
// of the real user, else empty.
std::string home_folder();

// TMPDIR when set and not empty, else "/tmp".
std::string temp_folder();

}  // namespace merovane
