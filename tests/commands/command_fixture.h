#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/file.h"
#include "base/json.h"
#include "base/mutex.h"
#include "config/settings.h"
#include "lib/commands/app_state.h"
#include "lib/commands/command_bridge.h"
#include "core/core_state.h"
#include "video/video_shared.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

namespace merovane::testing_commands {

// True when another thread holds `mutex` now; never waits. A probe, not a
// lock the caller takes part in, so it is no step in any lock order.
inline bool held_elsewhere(Mutex& mutex) {
  if (!mutex.try_lock()) return true;
  mutex.unlock();
  return false;
}

using namespace std::chrono_literals;

// The platform side of the shell, recorded: scripted dialog answers, openers
// that only note what they were asked to open, workers as plain threads.
class RecordingHost : public CommandHost {
 public:
  ~RecordingHost() override { join(); }

  AppState* state() override { return app; }
  void run_blocking(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    workers_.emplace_back(std::move(job));
  }
  std::optional<std::vector<std::string>> pick_files(std::string_view kind) override {
    note("files:" + std::string(kind));
    return files_answer ? files_answer() : std::nullopt;
  }
  std::optional<std::string> pick_folder() override {
    note("folder");
    return folder_answer ? folder_answer() : std::nullopt;
  }
  Result<void> open_uri(const std::string& uri) override {
    note("open:" + uri);
    return opener_result;
  }
  Result<void> reveal_file(const std::string& path) override {
    note("reveal:" + path);
    return opener_result;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void join() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  AppState* app = nullptr;
  std::function<std::optional<std::vector<std::string>>()> files_answer;
  std::function<std::optional<std::string>()> folder_answer;
  Result<void> opener_result;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::thread> workers_;
};

// Every answer a call got; a second one is a fault the tests look for.
class Answers {
 public:
  std::function<void(Result<json::Value>)> sink() {
    return [this](Result<json::Value> r) {
      std::lock_guard lock(mutex_);
      got_.push_back(r.ok() ? json::to_string(r.value()) : "error: " + r.error().message());
      cv_.notify_all();
    };
  }
  // The first answer's JSON text, or "error: " and the rejection text;
  // "(no answer)" after `timeout`.
  std::string wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !got_.empty(); })) return "(no answer)";
    return got_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Drives invoke_handler as the shell does and waits for the answer.
inline std::string call(CommandHost& host, const std::string& name, json::Value args = json::Value::object(),
                        std::chrono::milliseconds timeout = 20s) {
  Answers answers;
  const bool taken = invoke_handler(host, CommandCall{name, std::move(args), answers.sink()});
  if (!taken) return "(not a command)";
  auto first = answers.wait(timeout);
  EXPECT_EQ(answers.count(), 1u) << name << " answered more than once";
  return first;
}

inline json::Value parse_answer(const std::string& answer) {
  auto v = json::parse(answer);
  EXPECT_TRUE(v.ok()) << answer;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Builds a JSON object from key/value pairs, keys kept in the given order.
inline json::Value args(std::initializer_list<std::pair<const char*, json::Value>> members) {
  auto v = json::Value::record();
  for (const auto& [k, val] : members) v.members().emplace_back(k, val);
  return v;
}

// A settings folder and home of the test's own, and no system bus, so that
// no announcement leaves the machine.
class IsolatedEnv {
 protected:
  testkit::TempDir root;
  testkit::ScopedEnv home{"HOME", root.str()};
  testkit::ScopedEnv xdg_config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  testkit::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", std::string(testkit::kNoSystemBus)};

  std::string settings_file() const { return (root.path() / "config" / "Merovane" / "settings.json").string(); }
  std::string settings_text() const {
    auto text = read_file(settings_file());
    return text.ok() ? text.value() : "";
  }
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(root.path() / "config" / "Merovane");
    ASSERT_TRUE(write_file(settings_file(), text).ok());
  }
  // Overwrites the file with a marker, to see whether a command rewrites it.
  void mark_settings_file() { write_settings("marker"); }
  bool settings_file_rewritten() const { return settings_text() != "marker"; }
};

// A core built in place, without threads: the test holds the video queue's
// receiving end and so sees every message the commands offer it.
class CoreFixture : public ::testing::Test, protected IsolatedEnv {
 protected:
  CoreFixture() {
    Settings settings = default_settings();
    settings.pc_name = "Desk";
    core->settings = settings;
    core->video = make_video_shared(settings);
    auto [tx, rx] = make_channel<VideoMsg>(kVideoQueueCapacity);
    core->video_tx = std::move(tx);
    video_rx = std::move(rx);
    core->port = 47999;
    core->pin = "123456";
    core->device_id = "abcdef123456";
    app.core = core;
    host.app = &app;
  }

  std::size_t take_refreshes() {
    std::size_t n = 0;
    while (auto msg = video_rx.try_recv()) {
      if (msg->kind == VideoMsg::Kind::RefreshOutput) ++n;
    }
    return n;
  }
  std::string call(const std::string& name, json::Value a = json::Value::object()) {
    return testing_commands::call(host, name, std::move(a));
  }

  std::shared_ptr<CoreState> core = std::make_shared<CoreState>();
  VideoReceiver video_rx;
  AppState app;
  RecordingHost host;
};

}  // namespace merovane::testing_commands
