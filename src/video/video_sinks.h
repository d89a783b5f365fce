#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace merovane {

// The video threads' two front-end callbacks. Each may be called from
// several threads at once; none takes a CoreState lock.
// Takes a preview picture as "data:image/jpeg;base64,..." text.
using PreviewSink = std::function<void(const std::string&)>;
// Takes the size of the virtual camera that was just opened.
using VcamSink = std::function<void(std::uint32_t width, std::uint32_t height)>;

}  // namespace merovane
