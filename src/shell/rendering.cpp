#include "shell/rendering.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace merovane::shell {
namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::string_view(v) != "0" && std::string_view(v) != "false";
}

bool software_gallium() {
  const char* v = std::getenv("GALLIUM_DRIVER");
  if (v == nullptr) return false;
  const std::string_view driver(v);
  return driver == "llvmpipe" || driver == "softpipe" || driver == "swr" || driver == "lavapipe";
}

}  // namespace

GraphicsFacts probe_graphics() {
  namespace fs = std::filesystem;
  GraphicsFacts facts;
  facts.software_forced = env_set("LIBGL_ALWAYS_SOFTWARE") || software_gallium();
  std::error_code error;
  for (const auto& node : fs::directory_iterator("/dev/dri", error)) {
    const std::string name = node.path().filename().string();
    if (!name.starts_with("renderD") || ::access(node.path().c_str(), R_OK | W_OK) != 0) continue;
    std::error_code link_error;
    const fs::path driver = fs::read_symlink(fs::path("/sys/class/drm") / name / "device" / "driver", link_error);
    facts.render_drivers.push_back(link_error ? std::string() : driver.filename().string());
  }
  return facts;
}

Acceleration choose_acceleration(const GraphicsFacts& facts) {
  if (facts.software_forced) return Acceleration::Never;
  // Render nodes of drivers that have no GPU behind them: buffer sharing
  // and display emulation only.
  static constexpr std::array<std::string_view, 2> kNoGpu = {"vgem", "vkms"};
  const bool gpu = std::any_of(facts.render_drivers.begin(), facts.render_drivers.end(), [](const std::string& d) {
    return std::find(kNoGpu.begin(), kNoGpu.end(), d) == kNoGpu.end();
  });
  return gpu ? Acceleration::OnDemand : Acceleration::Never;
}

}  // namespace merovane::shell
