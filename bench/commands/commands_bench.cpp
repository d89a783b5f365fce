// The pages call get_stats every second and send_control on every movement
// of a slider; both must stay cheap on the main loop. Each is measured
// through invoke_handler and as its bare body, so the dispatcher's own share
// (name match, argument conversion, answer) shows as the difference.
#include <benchmark/benchmark.h>

#include <memory>

#include "lib/commands/command_bridge.h"
#include "lib/commands/commands.h"
#include "lib/commands/state_snapshot.h"

namespace merovane {
namespace {

class BenchHost : public CommandHost {
 public:
  explicit BenchHost(AppState* app) : app_(app) {}
  AppState* state() override { return app_; }
  void run_blocking(std::function<void()> job) override { job(); }
  std::optional<std::vector<std::string>> pick_files(std::string_view) override { return std::nullopt; }
  std::optional<std::string> pick_folder() override { return std::nullopt; }
  Result<void> open_uri(const std::string&) override { return {}; }
  Result<void> reveal_file(const std::string&) override { return {}; }

 private:
  AppState* app_;
};

struct Bench {
  Bench() {
    core->video = make_video_shared(Settings{});
    app.core = core;
  }
  std::shared_ptr<CoreState> core = std::make_shared<CoreState>();
  AppState app;
  BenchHost host{&app};
};

void BM_GetStatsBody(benchmark::State& state) {
  Bench b;
  for (auto _ : state) benchmark::DoNotOptimize(json::to_string(cmd_get_stats(*b.core)));
}
BENCHMARK(BM_GetStatsBody);

void BM_GetStatsDispatched(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    std::string text;
    (void)invoke_handler(b.host, CommandCall{"get_stats", json::Value::object(), [&](Result<json::Value> r) {
                                               text = json::to_string(r.value());
                                             }});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetStatsDispatched);

// No media session runs: the offer is refused at the session slot, which is
// the whole cost the main loop pays then.
void BM_SendControlBody(benchmark::State& state) {
  Bench b;
  for (auto _ : state) benchmark::DoNotOptimize(commands::send_control(b.app, "zoom", json::Value(2.5)));
}
BENCHMARK(BM_SendControlBody);

void BM_SendControlDispatched(benchmark::State& state) {
  Bench b;
  auto args = json::Value::object();
  args.set("cmd", "zoom");
  args.set("value", 2.5);
  for (auto _ : state) {
    bool queued = true;
    (void)invoke_handler(b.host, CommandCall{"send_control", args, [&](Result<json::Value> r) {
                                               queued = r.value().as_bool();
                                             }});
    benchmark::DoNotOptimize(queued);
  }
}
BENCHMARK(BM_SendControlDispatched);

}  // namespace
}  // namespace merovane

BENCHMARK_MAIN();
