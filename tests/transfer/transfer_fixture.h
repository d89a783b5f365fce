#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/mutex.h"
#include "core/core_state.h"

namespace merovane {

// A failed state comparison names the states as the front end would.
inline void PrintTo(ItemState state, std::ostream* os) { *os << item_state_text(state); }

}  // namespace merovane

namespace merovane::testing_transfer {

// A core whose event sink records every transfer event and toast. The sink
// takes the transfer locks itself (through snapshot), so an event sent while
// one of them is held deadlocks the test instead of passing.
class TransferFixture : public ::testing::Test {
 protected:
  TransferFixture() {
    core->events = [this](UiEvent event) {
      (void)core->transfer.snapshot();
      std::lock_guard lock(mutex_);
      if (auto* t = std::get_if<ui_event::Transfer>(&event)) events_.push_back(std::move(t->event));
      if (auto* t = std::get_if<ui_event::Toast>(&event)) toasts_.push_back(std::move(t->text));
    };
  }
  ~TransferFixture() override { core->events = nullptr; }

  // Publishes a link whose packet queue the test reads.
  Receiver<Packet> publish_link(std::size_t capacity = kTransferQueueCapacity) {
    auto [tx, rx] = make_channel<Packet>(capacity);
    MutexLock lock(core->transfer.link_mutex);
    core->transfer.link = TransferLink{std::move(tx), running, UniqueFd()};
    return std::move(rx);
  }

  std::vector<json::Value> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> take_toasts() {
    std::lock_guard lock(mutex_);
    return std::exchange(toasts_, {});
  }
  // The "state" of every item event, in order.
  std::vector<std::string> take_item_states() {
    std::vector<std::string> out;
    for (const auto& e : take_events()) {
      if (const auto* item = e.find("item")) out.push_back(item->find("state")->as_string());
    }
    return out;
  }

  std::shared_ptr<CoreState> core = std::make_shared<CoreState>();
  RunningFlag running = std::make_shared<std::atomic<bool>>(true);

 private:
  std::mutex mutex_;
  std::vector<json::Value> events_;
  std::vector<std::string> toasts_;
};

inline std::string payload_text(const Packet& p) { return std::string(p.payload.begin(), p.payload.end()); }

}  // namespace merovane::testing_transfer
