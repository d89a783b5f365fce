/*
 * Builds the state shared by the video threads and fills it from the settings.
 */
#include "video/video_shared.h"

#include <algorithm>

#include "base/mutex.h"
#include "config/settings.h"

namespace merovane {

std::shared_ptr<VideoShared> make_video_shared(const Settings& settings) {
  auto v = std::make_shared<VideoShared>();
  // Not shared yet; the locks only satisfy the checks.
  {
    MutexLock lock(v->transform_mutex);
    v->transform = UserTransform{settings.rotation, settings.mirror, settings.flip};
  }
  {
    MutexLock lock(v->vcam_size_mutex);
    // Each side is raised on its own: a stored 0 x 720 starts as 320 x 720.
    v->vcam_size = VcamSize{std::max<std::uint32_t>(settings.vcam_width, 320),
                            std::max<std::uint32_t>(settings.vcam_height, 240)};
  }
  // Relaxed order is enough, since no other thread has the pointer yet.
  v->vcam_enabled.store(settings.vcam_enabled, std::memory_order_relaxed);
  v->preview_enabled.store(settings.preview_enabled, std::memory_order_relaxed);
  v->auto_rotate.store(settings.auto_rotate, std::memory_order_relaxed);
  return v;
}

}  // namespace merovane
