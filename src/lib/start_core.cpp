#include "lib/start_core.h"

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "config/device_id.h"
#include "config/settings.h"
#include "server/listener.h"
#include "server/pin.h"
#include "server/server.h"
#include "video/video_decode.h"
#include "video/video_shared.h"

namespace merovane {

VcamSink make_on_vcam_size(std::shared_ptr<CoreState> core, VcamSink vcam) {
  return [core = std::move(core), vcam = std::move(vcam)](std::uint32_t width, std::uint32_t height) {
    {
      // The lock is released before vcam is called, so a slow front end does not hold up other
      // users of the settings.
      MutexLock lock(core->settings_mutex);
      if (core->settings.vcam_width != width || core->settings.vcam_height != height) {
        core->settings.vcam_width = width;
        core->settings.vcam_height = height;
        save_settings(core->settings);
      }
    }
    if (vcam) vcam(width, height);
  };
}

Result<CoreStart> start_core(EventSink events, PreviewSink preview, VcamSink vcam) {
  Settings settings = load_settings();
  std::string device_id = load_device_id();
  std::shared_ptr<VideoShared> video = make_video_shared(settings);
  auto [video_tx, video_rx] = make_channel<VideoMsg>(kVideoQueueCapacity);

  MEROVANE_ASSIGN_OR_RETURN(auto listener, bind_listener(settings.port));
  MEROVANE_ASSIGN_OR_RETURN(auto port, local_port(listener.get()));

  const std::string pc_name = settings.pc_name;
  std::string pin = generate_pin();

  auto core = std::make_shared<CoreState>();
  core->video_tx = std::move(video_tx);
  core->device_id = device_id;
  core->video = video;
  core->events = std::move(events);
  // Not shared yet; the locks only satisfy the checks.
  {
    MutexLock lock(core->settings_mutex);
    core->settings = std::move(settings);
  }
  {
    MutexLock lock(core->pin_mutex);
    core->pin = std::move(pin);
  }
  {
    MutexLock lock(core->port_mutex);
    core->port = port;
  }

  // A video thread that cannot start leaves nothing to show a picture with.
  auto video_started = spawn_video_thread(video, std::move(video_rx), std::move(preview),
                                          make_on_vcam_size(core, std::move(vcam)), open_v4l2_output);
  if (!video_started.ok()) fatal(video_started.error().message());

  spawn_server(core, std::move(listener));

  CoreStart out{core, std::nullopt};
  auto advert = advertise_mdns(pc_name, device_id, port);
  if (advert.ok()) {
    out.advert = std::move(advert).value();
  } else {
    log_warn(log_target::lib, "mDNS unavailable: {}", advert.error().chain());
  }
  return out;
}

}  // namespace merovane
