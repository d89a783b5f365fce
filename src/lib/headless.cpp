#include "lib/headless.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "audio/linux/stale_modules.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread.h"
#include "lib/start_core.h"
#include "lib/stdout_lines.h"
#include "net/lan_ips.h"
#include "net/pairing_url.h"
#include "transfer/transfer_state.h"

namespace merovane {

namespace {

constexpr std::size_t kKeptLineRoom = 4096;

// A void result prints Ok("") so that commands with and without a value echo in the same form.
template <typename T>
std::string debug_result(const Result<T>& r) {
  if (!r.ok()) return "Err(" + debug_quote(r.error().message()) + ")";
  if constexpr (std::is_void_v<T>) {
    return "Ok(\"\")";
  } else {
    return "Ok(" + debug_quote(*r) + ")";
  }
}

}  // namespace

void write_ui_event_line(std::string& line, const UiEvent& event) {
  std::visit(
      [&line](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ui_event::Session>) {
          line += "SESSION ";
          if (e.info) {
            json::write(line, to_json(*e.info));
          } else {
            line += "null";
          }
        } else if constexpr (std::is_same_v<E, ui_event::PhoneStatus>) {
          line += "STATUS ";
          json::write(line, e.status);
        } else if constexpr (std::is_same_v<E, ui_event::Toast>) {
          line += "TOAST ";
          line += e.text;
        } else if constexpr (std::is_same_v<E, ui_event::Transfer>) {
          line += "TRANSFER ";
          e.event.write(line);
        }  // SettingsChanged prints nothing here
      },
      event);
}

void print_ui_event(UiEvent event) {
  // A file received raises two events: each thread builds its lines in a
  // text of its own that keeps its room, and the queue copies them out.
  thread_local std::string line;
  line.clear();
  write_ui_event_line(line, event);
  if (!line.empty()) print_line(line);
  if (line.capacity() > kKeptLineRoom) std::string().swap(line);  // a rare large status
}

void print_vcam(std::uint32_t width, std::uint32_t height) { print_line(fmt::format("VCAM {}x{}", width, height)); }

// Relaxed order is enough because the count guards no other data; the picture itself is ignored.
PreviewSink make_count_preview(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  return [counter = std::move(counter)](const std::string&) { counter->fetch_add(1, std::memory_order_relaxed); };
}

std::string run_stdin_command(CoreState& core, std::string_view raw) {
  const std::string_view line = trim_unicode(raw);
  if (line.empty()) return {};
  std::string result;
  if (line.size() >= 5 && line.starts_with("text ")) {
    result = debug_result(core.transfer.send_text(line.substr(5)));
  } else if (line.starts_with("send ")) {
    // Everything after the five-character prefix is one path, spaces included: "send /tmp/a b"
    // queues the single path "/tmp/a b".
    result = debug_result(core.transfer.queue_outgoing({std::string(line.substr(5))}));
  } else {
    return {};
  }
  return fmt::format("CMD {} -> {}", line, result);
}

void stdin_command_loop(const std::shared_ptr<CoreState>& core, int fd) {
  std::string pending;
  char buf[4096];
  bool eof = false;
  while (!eof) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
    } else {
      pending.append(buf, static_cast<std::size_t>(n));
    }
    // A last line without a line feed still counts at the end of input.
    for (;;) {
      std::size_t nl = pending.find('\n');
      if (nl == std::string::npos) {
        if (!eof || pending.empty()) break;
        nl = pending.size();
      }
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl < pending.size() ? nl + 1 : nl);
      // One stray byte (a paste, a file piped in) must not end the reader:
      // such a line is skipped whole, since running it with the bad bytes
      // replaced would send a text or a path the user never wrote.
      if (!is_valid_utf8(line)) {
        log_warn(log_target::lib, "standard input: skipped a line that is not UTF-8 text");
        continue;
      }
      const std::string echo = run_stdin_command(*core, line);
      if (!echo.empty()) print_line(echo);
    }
  }
}

std::string stats_line(CoreState& core, std::uint64_t previews) {
  auto& v = *core.video;
  // The counters are separate relaxed loads, so the printed values need not belong to the same
  // instant.
  const auto frames = v.frames.load(std::memory_order_relaxed);
  const auto width = v.out_width.load(std::memory_order_relaxed);
  const auto height = v.out_height.load(std::memory_order_relaxed);
  const auto dropped = v.dropped.load(std::memory_order_relaxed);
  const auto audio = core.audio_bytes.load(std::memory_order_relaxed);
  // Both locks stay held until the text is built, because the two optional values are read while
  // formatting.
  MutexLock device_lock(v.vcam_device_mutex);
  MutexLock error_lock(v.vcam_error_mutex);
  return fmt::format("STATS frames={} {}x{} dropped={} previews={} audio_bytes={} vcam={} err={}", frames, width,
                     height, dropped, previews, audio, debug_optional(v.vcam_device), debug_optional(v.vcam_error));
}

void run_headless() {
  log_init_from_env();
  unload_stale_modules();
  auto previews = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto started = start_core(print_ui_event, make_count_preview(previews), print_vcam);
  if (!started.ok()) fatal("start: " + started.error().message());
  std::shared_ptr<CoreState> core = started->core;

  const auto ips = list_lan_ips();
  std::vector<std::string> first;
  {
    MutexLock lock(core->port_mutex);
    first.push_back(fmt::format("PORT {}", core->port));
  }
  {
    MutexLock lock(core->pin_mutex);
    first.push_back(fmt::format("PIN {}", core->pin));
  }
  {
    MutexLock port_lock(core->port_mutex);
    MutexLock pin_lock(core->pin_mutex);
    MutexLock settings_lock(core->settings_mutex);
    first.push_back("QR " + build_qr_payload(ips, core->port, core->pin, core->settings.pc_name));
  }
  // A phone may already have raised events: they wait behind these lines.
  start_stdout_writer(first);
  // Plain std::thread: this one is unnamed and has the default stack.
  try {
    std::thread([core] { stdin_command_loop(core, STDIN_FILENO); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  for (;;) {
    sleep_for(std::chrono::seconds(1));
    print_line(stats_line(*core, previews->load(std::memory_order_relaxed)), LineKind::Statistics);
  }
}

}  // namespace merovane
