// The records' JSON forms on their busy paths: the state snapshot the pages
// fetch, the transfer item sent on every progress step, and the handshake and
// settings readers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "config/settings.h"
#include "lib/commands/state_snapshot.h"
#include "wire/handshake_records.h"
#include "transfer/transfer_item.h"

namespace merovane {
namespace {

// The span only points into `text` and copies nothing, so the string must outlive it. The readers
// below pass a named string that lives through the whole timing loop.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Used both inside the snapshot and as the source of the settings file text, so a change here
// shifts BM_SnapshotToText and BM_SettingsFileRead together. The loop adds three trusted entries,
// id-0 to id-2.
Settings sample_settings() {
  Settings s;
  s.pc_name = "Desk";
  s.receive_dir = "/home/user/Downloads";
  for (int i = 0; i < 3; ++i) s.trusted.push_back({"id-" + std::to_string(i), "Phone " + std::to_string(i)});
  return s;
}

StateSnapshot sample_snapshot() {
  StateSnapshot s;
  s.version = "1.2.1";
  s.site_url = "https://merovane.app";
  s.os = "linux";
  s.pc_name = "Desk";
  s.port = 47321;
  s.pin = "123456";
  s.ips = {"192.168.1.20", "10.0.0.5"};
  // Filler of 4000 plain characters, none needing a JSON escape, so the writer has one long string
  // to carry among the short fields.
  s.qr_svg = std::string(4000, 'x');
  s.qr_payload = "merovane://pair?h=192.168.1.20&p=47321&c=123456";
  SessionInfo info;
  info.device_id = "abc";
  info.device_name = "Phone";
  info.model = "Model";
  info.app_version = "2.0";
  info.address = "192.168.1.30";
  info.since_ms = 1700000000000;
  // BM_StreamConfigRead unwraps this value to make its input, so it has to stay set.
  info.config = StreamConfig{{true, 1920, 1080, 30, "h264", "back", 90}, {true, 48000, 1}, {false, 48000, 2}};
  info.mic_device = "merovane_mic";
  s.session = info;
  s.settings = sample_settings();
  s.vcam = {true, "ready", "none"};
  s.vcam_device = "/dev/video9";
  s.audio = {true, "ok", "none", true, "ok"};
  return s;
}

// The snapshot is built once, untimed; each pass pays for both the JSON tree and its text.
void BM_SnapshotToText(benchmark::State& state) {
  const StateSnapshot s = sample_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(json::to_string(to_json(s)));
}
BENCHMARK(BM_SnapshotToText);

void BM_TransferItemEvent(benchmark::State& state) {
  TransferItem item{"in-42", "in", "Photos", 12, 3, 48000000, 12000000, ItemState::Active, "/home/user/Photos", {}, 1700000000000, 1};
  for (auto _ : state) benchmark::DoNotOptimize(json::to_string(item_event(item)));
}
BENCHMARK(BM_TransferItemEvent);

void BM_SettingsFileRead(benchmark::State& state) {
  // Rendered by the program's own writer before the loop, so only the reading is timed.
  const std::string text = render_settings_file(sample_settings());
  for (auto _ : state) benchmark::DoNotOptimize(settings_from_text(text));
}
BENCHMARK(BM_SettingsFileRead);

void BM_HelloRead(benchmark::State& state) {
  const std::string text =
      R"({"proto":1,"device_id":"abc","device_name":"Phone","model":"Model","app_version":"2.0","pin":"123456","purpose":"media"})";
  for (auto _ : state) benchmark::DoNotOptimize(read_hello(bytes_of(text)));
}
BENCHMARK(BM_HelloRead);

void BM_StreamConfigRead(benchmark::State& state) {
  // The temporary snapshot lives until this statement ends, long enough for to_json to read the
  // config inside it; `text` then owns its characters.
  const std::string text = json::to_string(to_json(sample_snapshot().session->config.value()));
  for (auto _ : state) benchmark::DoNotOptimize(read_stream_config(bytes_of(text)));
}
BENCHMARK(BM_StreamConfigRead);

}  // namespace
}  // namespace merovane

BENCHMARK_MAIN();
