#include "transfer/incoming_batch.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/path.h"
#include "base/mutex.h"
#include "base/text.h"
#include "transfer/file_begin.h"
#include "transfer/receive_dir.h"
#include "transfer/safe_names.h"

namespace merovane {

namespace {

constexpr auto kCancelWait = std::chrono::seconds(2);

std::string item_id_for(const std::string& batch) { return "in-" + batch; }

std::string last_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return utf8_lossy(slash == std::string::npos ? path : path.substr(slash + 1));
}

Result<void> create_parent(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return ok_result();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error(ec.message());
  return ok_result();
}

class ReceiveLoop {
 public:
  ReceiveLoop(TransferState& transfer, Sender<Packet>& tx, std::uint64_t connection)
      : transfer_(transfer), tx_(tx), connection_(connection) {
    transfer_.progress.restart(ProgressPacer::Lane::In);
  }
  // Discards an open file; this connection's cancel flags go with it.
  ~ReceiveLoop() {
    slot_.reset();
    for (const auto& [batch, entry] : batches_) {
      if (entry.cancel) transfer_.drop_cancel_flag(item_id_for(batch), entry.cancel);
    }
  }

  Result<void> run(const PacketSource& next_packet) {
    for (;;) {
      MEROVANE_ASSIGN_OR_RETURN(auto packet, next_packet());
      switch (static_cast<PacketKind>(packet.kind)) {
        case PacketKind::Ping: on_ping(packet); break;
        case PacketKind::Text: on_text(packet); break;
        case PacketKind::FileBegin: on_file_begin(packet); break;
        case PacketKind::FileData: on_file_data(packet); break;
        case PacketKind::FileEnd: on_file_end(); break;
        case PacketKind::Cancel: on_cancel(packet); break;
        case PacketKind::Bye: return ok_result();
        default: break;  // Pong and the rest are ignored
      }
    }
  }

 private:
  void on_ping(const Packet& ping) {
    (void)tx_.try_send(Packet::make(PacketKind::Pong, ping.payload));  // dropped when full
  }

  void on_text(const Packet& packet) {
    auto v = parse_phone_json(packet.payload);
    if (!v.ok() || !v->is_object()) return;
    const json::Value* text = v->find("text");
    if (text == nullptr || !text->is_string()) return;
    transfer_.push_message("in", text->as_string());
  }

  void send_write_failed(const std::string& batch) {
    json::Value payload = json::Value::object();
    payload.set("batch", batch);
    payload.set("reason", "write_failed");
    Packet p = Packet::json(PacketKind::Cancel, payload);
    (void)tx_.send_timeout(p, kCancelWait);  // dropped when not taken in time
  }

  void on_file_begin(const Packet& packet) {
    slot_.reset();  // a file left without FileEnd loses its part file
    const FileBegin begin = parse_file_begin(packet.payload);
    const std::string item_id = item_id_for(begin.batch);
    if (!batches_.contains(begin.batch)) forget_gone_batches();
    IncomingBatch& batch = batches_[begin.batch];
    // A set flag is this connection's own: the user cancelled the batch
    // between two of its files. It stays cancelled: opening the next file
    // would show it "active" again, and it would end "failed" with the
    // connection instead.
    if (batch.cancel && batch.cancel->load()) batch.blocked = true;
    if (batch.blocked) return;

    TransferState& t = transfer_;
    std::uint64_t listed_connection = 0;
    const bool listed = t.update_item(item_id, [&](TransferItem& item) { listed_connection = item.connection; });
    // An item of an earlier connection (a batch id used again) starts
    // afresh, as a new one does; a later file of this connection's batch
    // leaves its item as it is.
    const bool fresh_item = !listed || listed_connection != connection_;
    if (!batch.cancel || fresh_item) batch.cancel = t.insert_cancel_flag(item_id);
    if (fresh_item) {
      TransferItem item;
      item.id = item_id;
      item.dir = "in";
      item.name = begin.batch_name;
      item.files = begin.batch_files;
      item.bytes = begin.batch_bytes;
      item.state = ItemState::Active;
      item.at_ms = now_ms();
      item.connection = connection_;
      transfer_.upsert_item(item);
    }

    const std::vector<std::string> parts = received_parts(begin.path, now_ms());
    const std::string base = transfer_.receive_dir();
    std::string top;
    if (auto it = batch.tops.find(parts.front()); it != batch.tops.end()) {
      top = it->second;
    } else {
      top = last_name(unique_path(join_path(base, parts.front())));
      batch.tops.emplace(parts.front(), top);
      if (parts.size() > 1) batch.made.made(join_path(base, top));
    }
    std::string final_path = join_path(base, top);
    for (std::size_t i = 1; i < parts.size(); ++i) final_path = join_path(final_path, parts[i]);
    if (parts.size() > 1) {
      if (!batch.made.surely_free(join_path(base, top), final_path)) final_path = unique_path(final_path);
      batch.made.use(final_path);
    }

    // The folder is there for all but a folder's first file: make it only
    // when the part file cannot be made without.
    Result<PartFile> part = PartFile::create(final_path);
    if (!part.ok()) {
      part = [&]() -> Result<PartFile> {
        MEROVANE_TRY(create_parent(final_path));
        return PartFile::create(final_path);
      }();
    }
    if (!part.ok()) {
      on_write_failed(begin.batch, part.error());
      return;
    }
    const CancelFlag cancel = batch.cancel;
    if (cancel->load()) {  // cancelled while the part file was being made
      batch.blocked = true;
      return;  // dropping `part` deletes it
    }
    const std::string item_path = utf8_lossy(join_path(base, top));
    transfer_.change_item(item_id, [&](TransferItem& item) {
      // The user's cancel sets the flag before it marks the item, so a
      // cancel that came while this file was being opened is not undone
      // here; the next FileData sees the flag and drops the batch.
      if (!cancel->load()) {
        item.state = ItemState::Active;
        item.connection = connection_;
        // An active item carries only this run's first file error, not one
        // of an earlier run of the batch id.
        item.error = batch.first_error;
      }
      if (item.name.empty()) item.name = top;
      item.path = item_path;
    });
    slot_.emplace(IncomingFile{begin.id, begin.batch, final_path, parts.size() == 1, top, cancel,
                               std::move(part).value(), begin.size, 0});
  }

  // Ends the open file as incomplete because the phone sent more than it
  // announced; the phone gets the Cancel of a write failure. As for any
  // incomplete file, a later file of the batch is still received.
  void on_oversized_file() {
    const std::string batch = slot_->batch;
    const std::string file_id = slot_->file_id;
    const CancelFlag cancel = slot_->cancel;
    slot_.reset();
    send_write_failed(batch);
    on_incomplete_file(batch, file_id, cancel);
  }

  // A file of the batch ended incomplete; the rest of the batch is still
  // received. Ends the batch when this was the last announced file.
  void on_incomplete_file(const std::string& batch_id, const std::string& file_id, const CancelFlag& cancel) {
    IncomingBatch& batch = batches_[batch_id];
    batch.failed_files += 1;
    if (!batch.first_error) batch.first_error = "incomplete file " + file_id;
    bool batch_over = true;  // also when the item is gone
    const std::string item_id = item_id_for(batch_id);
    const bool listed = transfer_.update_item(item_id, [&](TransferItem& item) {
      batch_over = item.files_done + batch.failed_files >= item.files;
      item.error = batch.first_error;
      if (batch_over) item.state = ItemState::Failed;
    });
    if (listed) transfer_.report_item(item_id);
    if (batch_over) end_batch(batch_id, cancel);
  }

  // Forgets a batch that ended, done or failed: a later file with its id
  // starts it again.
  void end_batch(const std::string& batch_id, const CancelFlag& cancel) {
    batches_.erase(batch_id);
    transfer_.drop_cancel_flag(item_id_for(batch_id), cancel);
  }

  void on_file_data(const Packet& packet) {
    if (!slot_) return;
    const std::string batch = slot_->batch;
    const std::string item_id = item_id_for(batch);
    if (slot_->cancel->load()) {
      batches_[batch].blocked = true;
      slot_.reset();
      return;
    }
    const std::uint64_t len = packet.payload.size();
    // Nothing but the phone's own word bounds a file, so more than it
    // announced is never written.
    if (len > slot_->size - slot_->written) {
      on_oversized_file();
      return;
    }
    if (auto r = slot_->part.append(packet.payload); !r.ok()) {
      slot_.reset();
      on_write_failed(batch, r.error());
      return;
    }
    slot_->written += len;
    // Marked first, so that the timer finds the mark once the id is held.
    const bool listed = transfer_.update_item(item_id, [len](TransferItem& item) {
      item.bytes_done += len;
      item.progress_unreported = true;
    });
    if (listed && transfer_.progress.offer(ProgressPacer::Lane::In, item_id)) transfer_.report_item(item_id);
  }

  // The received bytes could not all be written (a full disk, say): the
  // rest of the batch is ignored and the phone hears it.
  void on_write_failed(const std::string& batch, const Error& error) {
    batches_[batch].blocked = true;
    send_write_failed(batch);
    transfer_.fail_item(item_id_for(batch), error);
  }

  void on_file_end() {
    if (!slot_) return;
    IncomingFile file = std::move(*slot_);
    slot_.reset();
    const std::string item_id = item_id_for(file.batch);
    // The last buffered bytes go out only now: a disk that fills here fails
    // the file as one that fills midway does, or the phone would take the
    // file for delivered.
    if (auto finished = file.part.finish(); !finished.ok()) {
      {
        // Deleted before anyone hears of the failure.
        const PartFile discarded = std::move(file.part);
      }
      on_write_failed(file.batch, finished.error());
      return;
    }
    const bool complete = file.written == file.size;
    std::optional<std::string> placed;
    if (complete) {
      if (auto moved = file.part.commit(file.final_path); moved.ok()) placed = *moved;
    }
    if (!placed) {
      // `file` going out of scope deletes the part file.
      on_incomplete_file(file.batch, file.file_id, file.cancel);
      return;
    }
    const IncomingBatch& batch = batches_[file.batch];
    bool batch_over = true;  // also when the item is gone
    std::string name;         // the batch's, once it is over
    const bool listed = transfer_.update_item(item_id, [&](TransferItem& item) {
      item.files_done += 1;
      batch_over = item.files_done + batch.failed_files >= item.files;
      if (batch_over && batch.first_error) {
        item.state = ItemState::Failed;
        item.error = batch.first_error;
      } else if (batch_over) {
        item.state = ItemState::Done;
        item.bytes_done = item.bytes;
      }
      // The name moves on when a file took the chosen one meanwhile; a name
      // the item took from that top-level name follows it.
      if (file.top_level && *placed != file.final_path) {
        item.path = utf8_lossy(*placed);
        if (item.name == file.top) item.name = last_name(*placed);
      }
      if (batch_over) name = item.name;
    });
    if (listed) transfer_.report_item(item_id);
    if (!batch_over) return;
    const bool received = !batch.first_error;
    end_batch(file.batch, file.cancel);
    if (received) transfer_.toast("Received " + name);
  }

  void on_cancel(const Packet& packet) {
    std::string batch;
    auto v = parse_phone_json(packet.payload);
    if (v.ok() && v->is_object()) {
      if (const json::Value* b = v->find("batch"); b != nullptr && b->is_string()) batch = b->as_string();
    }
    if (slot_ && slot_->batch == batch) slot_.reset();
    transfer_.change_item(item_id_for(batch), [](TransferItem& item) {
      if (item.state == ItemState::Active) item.state = ItemState::Cancelled;
    });
    // The phone names the PC's own id to stop a batch the PC is sending.
    if (CancelFlag flag = transfer_.find_cancel_flag(batch)) flag->store(true);
  }

  // Keeps the table about as short as the list: past twice the list's
  // length, batches whose item has left the list are forgotten (a later file
  // of one starts it afresh), so a phone naming ever new batches holds no
  // more than that.
  void forget_gone_batches() {
    if (batches_.size() < 2 * kTransferListLimit) return;
    std::unordered_set<std::string> listed;
    {
      MutexLock lock(transfer_.items_mutex);
      for (const auto& item : transfer_.items) listed.insert(item.id);
    }
    std::erase_if(batches_, [&](const auto& entry) {
      const std::string id = item_id_for(entry.first);
      if (listed.contains(id)) return false;
      if (entry.second.cancel) transfer_.drop_cancel_flag(id, entry.second.cancel);
      return true;
    });
  }

  TransferState& transfer_;
  Sender<Packet>& tx_;
  const std::uint64_t connection_;
  std::optional<IncomingFile> slot_;
  std::unordered_map<std::string, IncomingBatch> batches_;
};

}  // namespace

Result<void> transfer_receive_loop(TransferState& transfer, const PacketSource& next_packet, Sender<Packet>& tx,
                                   std::uint64_t connection) {
  // The loop's destructor discards an open file and drops the batch table.
  ReceiveLoop loop(transfer, tx, connection);
  return loop.run(next_packet);
}

}  // namespace merovane
