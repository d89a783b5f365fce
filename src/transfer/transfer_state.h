#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "transfer/outgoing_batch.h"
#include "transfer/progress_pacer.h"
#include "transfer/transfer_item.h"
#include "transfer/transfer_link.h"

namespace merovane {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Every lock of TransferState: none is held while an event goes to the host.
#define MEROVANE_TRANSFER_LOCKS link_mutex, items_mutex, messages_mutex, queue_mutex, cancel_flags_mutex, wake_mutex, outbox_mutex

// One event waiting to go to the host: an item event (by id, read when it
// is sent, so an item's last event always carries its state as it stands
// then), another transfer event, or a toast.
struct PostedEvent {
  enum class Kind { Item, Event, Toast };
  Kind kind = Kind::Event;
  std::string text;  // the item id, or the toast
  json::Value event;
  bool only_unreported = false;  // an item event only while its progress is unreported
};

// What the transfer reaches outside itself, set by whoever owns the state
// before any transfer thread starts: where its events go (a transfer event
// object, or a short message for the user) and the receive_dir setting as it
// stands now. Called with no transfer lock held, from whichever transfer
// thread is sending the waiting events (see post_event); an empty one does
// nothing (reads "").
struct TransferHost {
  std::function<void(TransferEvent event)> event;
  std::function<void(std::string text)> toast;
  std::function<std::string()> receive_setting;
};

// Everything of the file and text transfer: the current connection, the
// transfer and message lists, the send queue, the cancel flags and the
// wake-up sender of "xfer-sender". Built empty, lives for the process.
//
// Each mutex guards only the field after it. They are taken one at a time,
// with two nestings: link, then wake_tx (start and end of a connection), and
// items, then cancel_flags (an item leaving the list takes its flag along).
// No lock is held while an event is sent: every operation that reports
// unlocks first and posts its event; posted events go out one at a time, in
// the order they were posted.
class TransferState {
 public:
  TransferHost host;

  Mutex link_mutex ACQUIRED_BEFORE(wake_mutex);
  std::optional<TransferLink> link GUARDED_BY(link_mutex);
  // Each transfer connection adds 1 at its start; its end undoes its own
  // set-up only while the counter still reads its number + 1.
  std::atomic<std::uint64_t> link_generation{0};

  Mutex items_mutex ACQUIRED_BEFORE(cancel_flags_mutex);
  std::deque<TransferItem> items GUARDED_BY(items_mutex);  // newest first, at most kTransferListLimit

  Mutex messages_mutex;
  std::deque<TextEntry> messages GUARDED_BY(messages_mutex);  // newest first, at most kTransferListLimit

  Mutex queue_mutex;
  std::deque<OutgoingJob> queue GUARDED_BY(queue_mutex);  // oldest first

  // Set once, never cleared. An entry goes when its item leaves the list, when
  // its outgoing batch completes, and, for an incoming batch, when the
  // connection that made it ends; so the map stays as short as the lists.
  Mutex cancel_flags_mutex;
  std::unordered_map<std::string, CancelFlag> cancel_flags GUARDED_BY(cancel_flags_mutex);

  std::atomic<std::uint64_t> next_batch{0};

  Mutex wake_mutex;
  std::optional<Sender<TransferWake>> wake_tx GUARDED_BY(wake_mutex);

  // Events posted and not yet sent, oldest first, and whether a thread is
  // sending them now. Taken alone.
  Mutex outbox_mutex;
  std::deque<PostedEvent> outbox GUARDED_BY(outbox_mutex);
  bool outbox_sending GUARDED_BY(outbox_mutex) = false;

  // Paces the progress events of both directions; the current connection's
  // "xfer-ping" sends what it holds back (report_unreported).
  ProgressPacer progress;

  // Puts a copy of `item` in the list: in place when its id is there,
  // otherwise at the front (the oldest beyond 60 go). Sends an item event.
  void upsert_item(const TransferItem& item);
  // Records a message now, newest first, and sends a message event.
  void push_message(std::string dir, std::string text);
  // Sets the item "failed" with "{rel_path} changed while sending".
  void fail_item(std::string_view id, const OutgoingFile& file);
  // Sets the item "failed" with the error's outer text.
  void fail_item(std::string_view id, const Error& error);
  // The user's cancel of one batch or item; never waits on the packet queue.
  void cancel(std::string_view id);
  // Keeps only "queued" and "active" items and empties the message list.
  // Sends no event.
  void clear_finished() EXCLUDES(items_mutex, messages_mutex);
  // {"connected","items","messages"}, keys sorted.
  json::Value snapshot() EXCLUDES(link_mutex, items_mutex, messages_mutex);

  // Sends a text message (trimmed) to the phone, waiting at most 5 s for the
  // queue. Errors: "empty", "not_connected", "send_failed".
  Result<void> send_text(std::string_view text);
  // Makes one outgoing batch of files and folders and wakes the sender.
  // Returns the batch id. Errors: "not_connected", "nothing_to_send".
  Result<std::string> queue_outgoing(std::vector<std::string> paths);

  // Applies `change` to the first item with `id` under the items lock and
  // returns a copy of the result; nullopt (nothing changed) when absent.
  std::optional<TransferItem> modify_item(std::string_view id, const std::function<void(TransferItem&)>& change)
      EXCLUDES(items_mutex);
  // The same without the copy: whether the item is there (and was changed).
  bool update_item(std::string_view id, const std::function<void(TransferItem&)>& change) EXCLUDES(items_mutex);
  // update_item, then an item event (after the unlock) when it was there.
  void change_item(std::string_view id, const std::function<void(TransferItem&)>& change);
  // Sends {"kind":"item","item":...} with the item as it stands when the
  // event goes out, or nothing when it has left the list by then. Call with
  // no transfer lock held.
  void report_item(const TransferItem& item) EXCLUDES(MEROVANE_TRANSFER_LOCKS);
  void report_item(std::string_view id) EXCLUDES(MEROVANE_TRANSFER_LOCKS);
  // report_item for the item `id` only while progress_unreported is set:
  // held-back progress that no other event has carried since.
  void report_unreported(std::string_view id) EXCLUDES(MEROVANE_TRANSFER_LOCKS);

  // The cancel flag stored under `id`, or null.
  CancelFlag find_cancel_flag(const std::string& id) EXCLUDES(cancel_flags_mutex);
  // Stores a new, clear flag under `id` (replacing one stored there).
  CancelFlag insert_cancel_flag(const std::string& id) EXCLUDES(cancel_flags_mutex);
  // Removes the entry under `id` if it still holds `flag` (a newer batch of
  // the same id may have replaced it).
  void drop_cancel_flag(const std::string& id, const CancelFlag& flag) EXCLUDES(cancel_flags_mutex);

  // Hands `event` (a transfer event object) or `text` to the host, after
  // the events posted before it.
  void emit(json::Value event) EXCLUDES(MEROVANE_TRANSFER_LOCKS);
  void toast(std::string text) EXCLUDES(MEROVANE_TRANSFER_LOCKS);
  // The receive folder for the host's current setting; the host takes the
  // settings lock only to copy it.
  std::string receive_dir() const;

 private:
  // Queues `event`; unless another thread is sending already, sends every
  // waiting event itself, with no lock held while the host has it. So no
  // transfer thread ever waits on the front end's sink under a lock (nor
  // for another thread's sink call), and the events of one thread still
  // reach the host in the order it posted them.
  void post_event(PostedEvent event) EXCLUDES(MEROVANE_TRANSFER_LOCKS);
  void send_posted(PostedEvent event) EXCLUDES(MEROVANE_TRANSFER_LOCKS);

  // Posts the item `id`, read when its event goes out (when
  // `only_unreported`, sent only while its progress_unreported is set), the
  // mark cleared by whichever event carries it.
  void report_current(std::string_view id, bool only_unreported) EXCLUDES(MEROVANE_TRANSFER_LOCKS);
  // Removes the flags stored under `ids`; the caller holds items_mutex.
  void drop_flags_of(const std::vector<std::string>& ids) REQUIRES(items_mutex) EXCLUDES(cancel_flags_mutex);
};

#undef MEROVANE_TRANSFER_LOCKS

}  // namespace merovane
