#include "transfer/transfer_item.h"

namespace merovane {

std::string_view item_state_text(ItemState state) {
  switch (state) {
    case ItemState::Queued: return "queued";
    case ItemState::Active: return "active";
    case ItemState::Done: return "done";
    case ItemState::Failed: return "failed";
    case ItemState::Cancelled: return "cancelled";
  }
  return "failed";  // not reached: every state is named above
}

json::Value item_to_json(const TransferItem& item) {
  json::Value v = json::Value::object();
  v.set("id", item.id);
  v.set("dir", item.dir);
  v.set("name", item.name);
  v.set("files", item.files);
  v.set("files_done", item.files_done);
  v.set("bytes", item.bytes);
  v.set("bytes_done", item.bytes_done);
  v.set("state", item_state_text(item.state));
  v.set("path", json::or_null(item.path));
  v.set("error", json::or_null(item.error));
  v.set("at_ms", item.at_ms);
  return v;
}

json::Value entry_to_json(const TextEntry& entry) {
  json::Value v = json::Value::object();
  v.set("dir", entry.dir);
  v.set("text", entry.text);
  v.set("at_ms", entry.at_ms);
  return v;
}

json::Value item_event(const TransferItem& item) {
  json::Value v = json::Value::object();
  v.set("kind", "item");
  v.set("item", item_to_json(item));
  return v;
}

json::Value message_event(const TextEntry& entry) {
  json::Value v = json::Value::object();
  v.set("kind", "message");
  v.set("message", entry_to_json(entry));
  return v;
}

json::Value link_event(bool connected) {
  json::Value v = json::Value::object();
  v.set("kind", "link");
  v.set("connected", connected);
  return v;
}

}  // namespace merovane
