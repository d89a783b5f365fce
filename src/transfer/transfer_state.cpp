#include "transfer/transfer_state.h"

#include <chrono>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "transfer/receive_dir.h"
#include "transfer/refusal.h"

namespace merovane {

namespace {

// Longest wait for a place in the connection's packet queue when that queue is full.
constexpr auto kTextSendWait = std::chrono::seconds(5);

// The pointer leads into the deque, so use it only while items_mutex is held.
TransferItem* find_in(std::deque<TransferItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

void TransferState::report_item(const TransferItem& item) { report_current(item.id, false); }

void TransferState::report_item(std::string_view id) { report_current(id, false); }

void TransferState::report_unreported(std::string_view id) { report_current(id, true); }

void TransferState::report_current(std::string_view id, bool only_unreported) {
  // Two threads changing one item unlock in one order and could report in
  // the other: the record is read when its event goes out, not now.
  PostedEvent event{PostedEvent::Kind::Item, std::string(id), {}};
  event.only_unreported = only_unreported;
  post_event(std::move(event));
}

void TransferState::post_event(PostedEvent event) {
  TransferState& t = *this;
  {
    MutexLock lock(t.outbox_mutex);
    if (t.outbox_sending) {
      t.outbox.push_back(std::move(event));
      return;
    }
    t.outbox_sending = true;
  }
  for (;;) {
    send_posted(std::move(event));
    MutexLock lock(t.outbox_mutex);
    if (t.outbox.empty()) {
      t.outbox_sending = false;
      return;
    }
    event = std::move(t.outbox.front());
    t.outbox.pop_front();
  }
}

void TransferState::send_posted(PostedEvent event) {
  switch (event.kind) {
    case PostedEvent::Kind::Item: {
      std::optional<TransferItem> current;
      {
        MutexLock lock(items_mutex);
        TransferItem* found = find_in(items, event.text);
        if (found != nullptr && (found->progress_unreported || !event.only_unreported)) {
          found->progress_unreported = false;  // this event carries it
          current = *found;
        }
      }
      if (current && host.event) host.event(TransferEvent::of_item(std::move(*current)));
      break;
    }
    case PostedEvent::Kind::Event:
      if (host.event) host.event(std::move(event.event));
      break;
    case PostedEvent::Kind::Toast:
      if (host.toast) host.toast(std::move(event.text));
      break;
  }
}

// Called with items_mutex held, so nothing in here may take that lock.
void TransferState::drop_flags_of(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  MutexLock lock(cancel_flags_mutex);
  for (const auto& id : ids) cancel_flags.erase(id);
}

std::optional<TransferItem> TransferState::modify_item(std::string_view id,
                                                       const std::function<void(TransferItem&)>& change) {
  std::optional<TransferItem> copy;
  update_item(id, [&](TransferItem& item) {
    change(item);
    copy = item;
  });
  return copy;
}

bool TransferState::update_item(std::string_view id, const std::function<void(TransferItem&)>& change) {
  MutexLock lock(items_mutex);
  TransferItem* item = find_in(items, id);
  if (item == nullptr) return false;
  change(*item);
  return true;
}

void TransferState::change_item(std::string_view id, const std::function<void(TransferItem&)>& change) {
  if (update_item(id, change)) report_item(id);
}

// A known id is overwritten in its place; a new one goes to the front. With 60 items listed, a
// 61st pushes out the one at the back, whatever its state, together with its cancel flag.
void TransferState::upsert_item(const TransferItem& item) {
  TransferState& t = *this;
  {
    MutexLock lock(t.items_mutex);
    if (TransferItem* existing = find_in(t.items, item.id)) {
      *existing = item;
    } else {
      t.items.push_front(item);
      std::vector<std::string> evicted;
      while (t.items.size() > kTransferListLimit) {
        evicted.push_back(std::move(t.items.back().id));
        t.items.pop_back();
      }
      // A batch that is still running keeps its own handle of the flag.
      t.drop_flags_of(evicted);
    }
  }
  report_item(item);
}

// The list gets a copy of the entry, so the event can be built from the local one after the
// unlock.
void TransferState::push_message(std::string dir, std::string text) {
  TextEntry entry{std::move(dir), std::move(text), now_ms()};
  TransferState& t = *this;
  {
    MutexLock lock(t.messages_mutex);
    t.messages.push_front(entry);
    while (t.messages.size() > kTransferListLimit) t.messages.pop_back();
  }
  emit(message_event(entry));
}

void TransferState::fail_item(std::string_view id, const OutgoingFile& file) {
  change_item(id, [&](TransferItem& item) {
    item.state = ItemState::Failed;
    item.error = file.rel_path + " changed while sending";
  });
}

void TransferState::fail_item(std::string_view id, const Error& error) {
  change_item(id, [&](TransferItem& item) {
    item.state = ItemState::Failed;
    item.error = error.message();
  });
}

// The shared handle stays usable even if the map entry is erased right after the unlock.
CancelFlag TransferState::find_cancel_flag(const std::string& id) {
  MutexLock lock(cancel_flags_mutex);
  auto it = cancel_flags.find(id);
  return it == cancel_flags.end() ? nullptr : it->second;
}

// Replaces a flag already stored under this id; from then on cancel reaches only the new one.
CancelFlag TransferState::insert_cancel_flag(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(cancel_flags_mutex);
  cancel_flags[id] = flag;
  return flag;
}

// Comparing the handle keeps a batch that ends late from erasing the flag a newer batch stored
// under the same id.
void TransferState::drop_cancel_flag(const std::string& id, const CancelFlag& flag) {
  MutexLock lock(cancel_flags_mutex);
  if (auto it = cancel_flags.find(id); it != cancel_flags.end() && it->second == flag) cancel_flags.erase(it);
}

// Works by up to three routes: the flag for a running batch, a Cancel packet for an incoming one,
// and removal from the send queue for one not yet started.
void TransferState::cancel(std::string_view id) {
  TransferState& t = *this;
  const std::string key(id);
  if (CancelFlag flag = t.find_cancel_flag(key)) flag->store(true);

  const bool incoming = id.starts_with("in-");
  if (incoming) {
    json::Value payload = json::Value::object();
    // Strips the local prefix: "in-42" is cancelled at the phone as batch "42".
    payload.set("batch", std::string(id.substr(3)));
    Packet packet = Packet::json(PacketKind::Cancel, payload);
    MutexLock lock(t.link_mutex);
    if (t.link) (void)t.link->tx.try_send(packet);  // a full or closed queue drops it
  }

  bool removed = false;
  {
    // Declared before the lock, so it is destroyed after it and the jobs' contents are freed
    // without holding up the queue.
    std::deque<OutgoingJob> dropped;  // released after the unlock
    MutexLock lock(t.queue_mutex);
    for (auto it = t.queue.begin(); it != t.queue.end();) {
      if (it->id == id) {
        dropped.push_back(std::move(*it));
        it = t.queue.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  // A batch being sent is left to send_batch, which reports it itself.
  if (!removed && !incoming) return;

  // The state is tested again under the lock: an item that has ended meanwhile keeps its end
  // state.
  change_item(id, [](TransferItem& item) {
    if (is_unfinished(item.state)) item.state = ItemState::Cancelled;
  });
}

// Queued and active items stay, with their flags; messages have no state, so all of them go. No
// event is sent.
void TransferState::clear_finished() {
  {
    MutexLock lock(items_mutex);
    std::vector<std::string> cleared;
    std::erase_if(items, [&](const TransferItem& item) {
      if (is_unfinished(item.state)) return false;
      cleared.push_back(item.id);
      return true;
    });
    drop_flags_of(cleared);
  }
  MutexLock lock(messages_mutex);
  messages.clear();
}

// The three locks are taken one after another, so the parts may stem from slightly different
// moments.
json::Value TransferState::snapshot() {
  bool connected = false;
  {
    MutexLock lock(link_mutex);
    // A link alone is not enough: an ending connection clears the flag before it removes its link.
    connected = link && link->running && link->running->load();
  }
  json::Value item_list{json::Array{}};
  {
    MutexLock lock(items_mutex);
    for (const auto& item : items) item_list.push(to_json(item));
  }
  json::Value message_list{json::Array{}};
  {
    MutexLock lock(messages_mutex);
    for (const auto& entry : messages) message_list.push(to_json(entry));
  }
  json::Value out = json::Value::object();
  out.set("connected", connected);
  out.set("items", std::move(item_list));
  out.set("messages", std::move(message_list));
  return out;
}

// The text is listed as a message only once the packet queue has taken it, so a refused text
// leaves no entry.
Result<void> TransferState::send_text(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  const std::string trimmed(trim_unicode(valid));
  if (trimmed.empty()) return refusal_error(Refusal::Empty);
  Sender<Packet> tx;
  {
    MutexLock lock(link_mutex);
    if (!link) return refusal_error(Refusal::NotConnected);
    // Copying the sender frees link_mutex before the wait of up to 5 s, which would otherwise
    // block close_transfer_link.
    tx = link->tx;
  }
  json::Value payload = json::Value::object();
  payload.set("text", trimmed);
  Packet packet = Packet::json(PacketKind::Text, payload);
  if (tx.send_timeout(packet, kTextSendWait) != SendStatus::Sent) return refusal_error(Refusal::SendFailed);
  push_message("out", trimmed);
  return ok_result();
}

void TransferState::emit(json::Value event) {
  post_event(PostedEvent{PostedEvent::Kind::Event, {}, std::move(event)});
}

void TransferState::toast(std::string text) {
  post_event(PostedEvent{PostedEvent::Kind::Toast, std::move(text), {}});
}

std::string TransferState::receive_dir() const {
  return receive_dir_for_setting(host.receive_setting ? host.receive_setting() : std::string());
}

}  // namespace merovane
