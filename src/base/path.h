#pragma once

#include <string>
#include <string_view>

namespace merovane {

// "folder/name", with no doubled slash when `folder` ends in one; an empty
// `folder` gives `name`.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace merovane
