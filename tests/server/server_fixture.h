#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "config/settings.h"
#include "core/core_state.h"
#include "server/listener.h"
#include "server/pairing.h"
#include "server/server.h"
#include "testkit/fake_clock.h"
#include "testkit/phone_sim.h"
#include "testkit/temp_dir.h"

namespace merovane::server_testing {

using namespace std::chrono_literals;
using testkit::HelloFields;
using testkit::PhoneSim;
using testkit::SimPacket;

inline constexpr const char* kPin = "024680";

// What the core reported, shared with threads that may outlive the test.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<UiEvent> events;
  std::vector<std::string> logs;  // info and above, every target

  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  template <typename T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& e : events) {
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  template <typename T>
  std::size_t count() {
    return all<T>().size();
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex);
    return logs;
  }
};

// A core with the real server threads on a free loopback port, settings in a
// private folder, and the video queue's receiving end held by the test.
class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() {
    pin_attempts().reset();
    ended_connection_lines().reset();
    Settings s = default_settings();
    s.pc_name = "Test PC";
    s.speaker_enabled = false;  // no sound-server tools unless a test asks
    s.mic_enabled = false;
    core->settings = s;
    core->device_id = "pc-test-id";
    core->pin = kPin;
    core->video = make_video_shared(s);
    auto [tx, rx] = make_channel<VideoMsg>(kVideoQueueCapacity);
    core->video_tx = std::move(tx);
    video_rx = std::move(rx);
    // The sink takes the core's locks itself, so an event sent while one of
    // them is held deadlocks the test instead of passing.
    core->events = [rec = recorder, weak = std::weak_ptr<CoreState>(core)](UiEvent e) {
      if (auto c = weak.lock()) {
        { MutexLock held(c->port_mutex); }
        { MutexLock held(c->settings_mutex); }
        { MutexLock held(c->pin_mutex); }
        { MutexLock held(c->session_tx_mutex); }
        { MutexLock held(c->session_mutex); }
      }
      {
        std::lock_guard lock(rec->mutex);
        rec->events.push_back(std::move(e));
      }
      rec->changed.notify_all();
    };
    log_set_capture([rec = recorder](LogLevel level, std::string_view target, std::string_view m) {
      if (level > LogLevel::Info) return;
      {
        std::lock_guard lock(rec->mutex);
        rec->logs.push_back(std::string(target) + " " + std::string(m));
      }
      rec->changed.notify_all();
    });
  }
  // Connections the test left open end when their phones close; their
  // threads are let finish (and log) before the process may exit under them.
  ~ServerFixture() override {
    // The test's, and each accept loop's body and argument.
    const long idle = 1 + 2 * accept_loops;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (core.use_count() > idle && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    log_set_capture(nullptr);
  }

  // Starts "server" on a free port.
  void start_server() {
    auto listener = bind_listener(0);
    ASSERT_TRUE(listener.ok());
    auto p = local_port(listener->get());
    ASSERT_TRUE(p.ok());
    port = *p;
    spawn_server(core, std::move(listener).value());
    ++accept_loops;
  }

  // Moves the core onto `clock` and starts a server on it on a new port
  // (the threads started before never read the clock).
  void start_server_on_fake_clock() {
    core->clock = std::make_shared<testkit::FakeClock>(clock);
    start_server();
  }

  PhoneSim connect_phone() {
    auto sim = PhoneSim::connect(port);
    EXPECT_TRUE(sim.ok()) << (sim.ok() ? "" : sim.error().message());
    return std::move(sim).value();
  }

  // A loopback phone past its handshake, with the session published.
  PhoneSim media_phone(HelloFields hello = {}) {
    PhoneSim sim = connect_phone();
    auto reply = sim.handshake(hello);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message());
    if (reply.ok()) {
      EXPECT_EQ(reply->json().find("ok")->as_bool(), true) << reply->text();
    }
    EXPECT_TRUE(recorder->wait_for([](Recorder& r) {
      for (const auto& e : r.events) {
        if (const auto* s = std::get_if<ui_event::Session>(&e); s && s->info) return true;
      }
      return false;
    }));
    return sim;
  }

  // Round trip through the session's read loop: everything sent before has
  // been handled when the Pong arrives.
  void barrier(PhoneSim& sim) {
    static std::uint64_t n = 0;
    const auto token = testkit::be64_bytes(++n);
    ASSERT_TRUE(sim.send(static_cast<std::uint8_t>(PacketKind::Ping), token).ok());
    for (;;) {
      auto p = sim.read_kind(PacketKind::Pong);
      ASSERT_TRUE(p.ok()) << p.error().message();
      if (p->payload == token) return;
    }
  }

  // Waits until the session has ended and been cleared.
  bool session_cleared(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!core->media_busy.load()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string peer_prefix(const PhoneSim& sim) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(sim.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    return "connection " + sim.local_address() + ":" + std::to_string(ntohs(addr.sin_port)) + " ended: ";
  }

  testkit::TempDir config_dir;
  testkit::ScopedEnv xdg{"XDG_CONFIG_HOME", config_dir.str()};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<CoreState> core = std::make_shared<CoreState>();
  VideoReceiver video_rx;
  testkit::FakeClock clock;
  std::uint16_t port = 0;
  long accept_loops = 0;  // each holds the core for good
};

}  // namespace merovane::server_testing
