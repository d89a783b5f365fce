#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "testkit/free_port.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

namespace merovane::testing_transfer {

using namespace std::chrono_literals;

using testkit::free_port;

// The real program in its window-less mode with its own settings folder and
// receive folder, and phones that reach it over loopback TCP (no PIN).
class ProgramRun {
 public:
  // `env` adds to or overrides the program's environment ("NAME=value").
  explicit ProgramRun(const std::string& program, const std::string& receive_dir, std::vector<std::string> env = {})
      : port_(free_port()) {
    std::filesystem::create_directories(config_.path() / "Merovane");
    json::Value settings = json::Value::object();
    settings.set("port", port_);
    settings.set("receive_dir", receive_dir);
    settings.set("vcam_enabled", false);
    settings.set("mic_enabled", false);
    settings.set("speaker_enabled", false);
    (void)write_file((config_.path() / "Merovane" / "settings.json").string(), json::to_string(settings));
    env.insert(env.begin(), {"XDG_CONFIG_HOME=" + config_.str(), "MEROVANE_LOG=warn"});
    program_ = std::make_unique<testkit::Program>(program, std::vector<std::string>{"--headless"}, std::move(env));
    const auto line = take_line([](const std::string& l) { return l.starts_with("PORT "); });
    EXPECT_EQ(line.value_or(""), "PORT " + std::to_string(port_));
  }

  testkit::Program& program() { return *program_; }

  // A phone whose transfer connection the program has taken up.
  testkit::PhoneSim connect_transfer(const std::string& device_id = "sim-phone-1") {
    auto phone = testkit::PhoneSim::connect(port_);
    EXPECT_TRUE(phone.ok());
    testkit::HelloFields hello;
    hello.device_id = device_id;
    hello.purpose = "transfer";
    auto reply = phone->handshake(hello);
    EXPECT_TRUE(reply.ok() && reply->json().find("ok") != nullptr && reply->json().find("ok")->as_bool());
    return std::move(phone).value();
  }

  // The first output line, seen before or arriving within `timeout`, that
  // satisfies `match`; it is taken, the other lines are kept for later.
  std::optional<std::string> take_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout = 10s) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (match(*it)) {
        std::string line = std::move(*it);
        backlog_.erase(it);
        return line;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = program_->read_line(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
      if (!line->starts_with("STATS ")) backlog_.push_back(std::move(*line));
    }
  }

  // The first "TRANSFER" line whose event satisfies `match`.
  std::optional<json::Value> wait_transfer(const std::function<bool(const json::Value&)>& match,
                                           std::chrono::milliseconds timeout = 10s) {
    auto line = take_line(
        [&](const std::string& l) {
          if (!l.starts_with("TRANSFER ")) return false;
          auto event = json::parse(l.substr(9));
          return event.ok() && match(*event);
        },
        timeout);
    if (!line) return std::nullopt;
    return json::parse(line->substr(9)).value();
  }
  // The next "TRANSFER" event, whatever it is.
  std::optional<json::Value> next_transfer(std::chrono::milliseconds timeout = 10s) {
    return wait_transfer([](const json::Value&) { return true; }, timeout);
  }

  // An item event with this state (and, when given, this id).
  std::optional<json::Value> wait_item(const std::string& state, const std::string& id = {},
                                       std::chrono::milliseconds timeout = 10s) {
    auto e = wait_transfer(
        [&](const json::Value& v) {
          const json::Value* item = v.find("item");
          return item != nullptr && item->find("state")->as_string() == state &&
                 (id.empty() || item->find("id")->as_string() == id);
        },
        timeout);
    if (!e) return std::nullopt;
    return *e->find("item");
  }
  bool wait_link(bool connected, std::chrono::milliseconds timeout = 10s) {
    return wait_transfer(
               [&](const json::Value& v) {
                 return v.find("kind")->as_string() == "link" && v.find("connected")->as_bool() == connected;
               },
               timeout)
        .has_value();
  }
  // Writes a command line and returns its echo line.
  std::string command(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    program_->write_stdin(line + "\n");
    return take_line([](const std::string& l) { return l.starts_with("CMD "); }, timeout).value_or("");
  }
  pid_t pid() const { return program_->pid(); }

 private:
  testkit::TempDir config_;
  std::uint16_t port_;
  std::unique_ptr<testkit::Program> program_;
  std::deque<std::string> backlog_;
};

}  // namespace merovane::testing_transfer
