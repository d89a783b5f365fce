#include "transfer/transfer_item.h"

#include "base/json_record.h"

namespace merovane {

// These texts are part of the JSON form, so changing one changes what the pages receive. With no
// default case, a compiler that warns about switches can point out a new state left out here.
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

namespace {

// The item's state as the pages read it.
struct StateText {
  // Given to the "state" field below, so ItemState::Done is written as "done", not as a number.
  json::Value write(ItemState state) const { return item_state_text(state); }
};

// The pages have always received these two records' keys in ascending byte
// order; the tables keep that order.
constexpr json::Record kTransferItem{"TransferItem",
                                     json::field("at_ms", &TransferItem::at_ms),
                                     json::field("bytes", &TransferItem::bytes),
                                     json::field("bytes_done", &TransferItem::bytes_done),
                                     json::field("dir", &TransferItem::dir),
                                     json::field("error", &TransferItem::error),
                                     json::field("files", &TransferItem::files),
                                     json::field("files_done", &TransferItem::files_done),
                                     json::field("id", &TransferItem::id),
                                     json::field("name", &TransferItem::name),
                                     json::field("path", &TransferItem::path),
                                     json::field("state", &TransferItem::state, StateText{})};

constexpr json::Record kTextEntry{"TextEntry",
                                  json::field("at_ms", &TextEntry::at_ms),
                                  json::field("dir", &TextEntry::dir),
                                  json::field("text", &TextEntry::text)};

}  // namespace

json::Value to_json(const TransferItem& item) { return kTransferItem.write(item); }
json::Value to_json(const TextEntry& entry) { return kTextEntry.write(entry); }

// The events' keys are added in the order they are written, so that
// writing them sorts nothing.
json::Value item_event(const TransferItem& item) {
  json::Value v = json::Value::object();
  v.set("item", to_json(item));
  v.set("kind", "item");
  return v;
}

void write_item_event(std::string& out, const TransferItem& item) {
  out += R"({"item":)";
  kTransferItem.write_text(out, item);
  out += R"(,"kind":"item"})";
}

json::Value TransferEvent::value() const {
  if (const TransferItem* i = item()) return item_event(*i);
  return std::get<json::Value>(v_);
}

TransferEvent::operator json::Value() && {
  if (const TransferItem* i = item()) return item_event(*i);
  return std::move(std::get<json::Value>(v_));
}

void TransferEvent::write(std::string& out) const {
  if (const TransferItem* i = item()) {
    write_item_event(out, *i);
  } else {
    json::write(out, std::get<json::Value>(v_));
  }
}

std::string TransferEvent::text() const {
  std::string out;
  write(out);
  return out;
}

json::Value message_event(const TextEntry& entry) {
  json::Value v = json::Value::object();
  v.set("kind", "message");
  v.set("message", to_json(entry));
  return v;
}

json::Value link_event(bool connected) {
  json::Value v = json::Value::object();
  v.set("connected", connected);
  v.set("kind", "link");
  return v;
}

}  // namespace merovane
