#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace merovane {

// Where a batch is in its life: "queued" until its sender takes it (outgoing
// only), "active" while files move, then one of the three end states.
enum class ItemState { Queued, Active, Done, Failed, Cancelled };

// The text the front end and the headless lines know the state by.
std::string_view item_state_text(ItemState state);

// True for "queued" and "active": the batch may still move or be cancelled.
constexpr bool is_unfinished(ItemState state) { return state == ItemState::Queued || state == ItemState::Active; }

// One file batch of the transfer list, in either direction.
struct TransferItem {
  std::string id;    // "out-{ms}-{n}" or "in-{phone batch id}"
  std::string dir;   // "out" or "in"
  std::string name;  // display name of the batch
  std::uint64_t files = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bytes_done = 0;
  ItemState state = ItemState::Queued;
  std::optional<std::string> path;   // incoming only: the batch's place in the receive folder
  std::optional<std::string> error;  // why it failed
  std::uint64_t at_ms = 0;           // when the item was made, wall clock
  // The transfer connection (its generation + 1) that last made the item
  // "active", so that only that connection's end fails it; 0 for none. Kept
  // out of the JSON form.
  std::uint64_t connection = 0;
  // Progress was made since the item's last event and is held back by the
  // pacer (ProgressPacer); any event of the item clears it. Kept out of the
  // JSON form.
  bool progress_unreported = false;

  friend bool operator==(const TransferItem&, const TransferItem&) = default;
};

// One text message of the message list.
struct TextEntry {
  std::string dir;  // "in" or "out"
  std::string text;
  std::uint64_t at_ms = 0;

  friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

// Both lists keep at most this many entries, newest first.
inline constexpr std::size_t kTransferListLimit = 60;

// The records as JSON, keys in ascending byte order; an absent path or error
// is null. The connection stays out.
json::Value to_json(const TransferItem& item);
json::Value to_json(const TextEntry& entry);

// The three forms of the "transfer" event payload.
json::Value item_event(const TransferItem& item);
json::Value message_event(const TextEntry& entry);
json::Value link_event(bool connected);

// The text of item_event(item), appended to `out` without building the
// value: an item event goes out for every file received, and making its
// tree cost more than the rest of the event.
void write_item_event(std::string& out, const TransferItem& item);

// The payload of a "transfer" event: the event object, or the item of an
// item event, whose object is made only for a reader that wants the value;
// written as text, both give the bytes of the object.
class TransferEvent {
 public:
  TransferEvent(json::Value event) : v_(std::move(event)) {}  // NOLINT: an object is an event
  // The item event of `item`, as it stands now.
  static TransferEvent of_item(TransferItem item) { return TransferEvent(std::move(item)); }

  // The event object.
  json::Value value() const;
  operator json::Value() const& { return value(); }  // NOLINT: read as the object it is
  operator json::Value() &&;                          // NOLINT
  // The item of an item event made by of_item, else null.
  const TransferItem* item() const { return std::get_if<TransferItem>(&v_); }

  // Appends the object as compact JSON (json::write's text).
  void write(std::string& out) const;
  std::string text() const;

 private:
  explicit TransferEvent(TransferItem item) : v_(std::move(item)) {}
  std::variant<json::Value, TransferItem> v_;
};

}  // namespace merovane
