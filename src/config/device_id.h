#pragma once

#include <string>

namespace merovane {

// The PC's stable id: the trimmed text of "device-id" beside the settings
// file, or a new 12-digit lowercase hexadecimal id written there (a new file
// 0600; a failed write is ignored). Never fails, never logs.
std::string load_device_id();

}  // namespace merovane
