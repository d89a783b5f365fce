#pragma once

#include <cstddef>
#include <span>

#include "shell/assets.h"

namespace merovane::shell {

// Makes the front end's own font files (the assets under "/fonts/") known to
// fontconfig's current configuration for the rest of the process, so that
// text GTK draws itself, such as the pop-up lists of the pages' drop-downs,
// finds the shipped Bengali glyphs on a system that has no Bengali font.
// Returns how many files fontconfig took; a file it refuses is skipped and
// logged. Call on the main thread before GTK draws anything.
std::size_t register_asset_fonts(std::span<const Asset> assets);

}  // namespace merovane::shell
