#include "transfer/outgoing_batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/mutex.h"
#include "base/text.h"
#include "transfer/refusal.h"
#include "transfer/transfer_link.h"
#include "transfer/transfer_state.h"

namespace merovane {

namespace {

constexpr auto kSendAttempt = std::chrono::milliseconds(500);

// The last component of `path` as Path::file_name sees it: trailing
// separators and "." do not count; none for the root, "" or "..".
std::optional<std::string> last_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) return std::nullopt;
      path = path.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return std::string(last);
  }
}

json::Value batch_cancel(const std::string& batch) {
  json::Value v = json::Value::object();
  v.set("batch", batch);
  return v;
}

void send_cancel(const RunningFlag& running, Sender<Packet>& tx, const std::string& batch) {
  (void)send_while_running(running, tx, Packet::json(PacketKind::Cancel, batch_cancel(batch)));
}

// Reads at most `want` bytes, retrying on a signal. -1 with errno on failure.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t want) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, want);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The JSON objects of a batch's FileBegin and FileEnd, written as
// Packet::json writes them (keys in byte order, the same escapes), with the
// part that all files of the batch share written once.
class FileMarks {
 public:
  FileMarks(const std::string& batch, std::uint64_t bytes, std::uint64_t files, const std::string& name) {
    head_ = R"({"batch":)";
    json::write_string(head_, batch);
    head_ += R"(,"batch_bytes":)" + std::to_string(bytes) + R"(,"batch_files":)" + std::to_string(files) +
             R"(,"batch_name":)";
    json::write_string(head_, name);
    head_ += R"(,"id":)";
  }

  Packet begin(const std::string& file_id, const std::string& rel_path, std::uint64_t size) const {
    std::string text = head_;
    json::write_string(text, file_id);
    text += R"(,"path":)";
    json::write_string(text, rel_path);
    text += R"(,"size":)" + std::to_string(size) + "}";
    return packet(PacketKind::FileBegin, text);
  }

  static Packet end(const std::string& file_id) {
    std::string text = R"({"id":)";
    json::write_string(text, file_id);
    text += "}";
    return packet(PacketKind::FileEnd, text);
  }

 private:
  static Packet packet(PacketKind kind, const std::string& text) {
    return Packet::make(kind, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  std::string head_;
};

// The packets of a batch on their way into the connection's queue. Those
// of small files come within microseconds of each other, so they go in
// together, with one wake-up of the writer, which then sends them in one
// call; handed over one by one, each packet cost both threads a wake-up and
// the writer a send of its own. At most a queue's worth, or a chunk's worth
// of bytes, waits here, and each packet still follows the send rule.
class Outbox {
 public:
  Outbox(const RunningFlag& running, Sender<Packet>& tx) : running_(running), tx_(tx) {}

  // False when the packet, or one waiting before it, was dropped (not sent).
  bool add(Packet packet) {
    bytes_ += packet.payload.size();
    pending_.push_back(std::move(packet));
    if (pending_.size() < kTransferQueueCapacity && bytes_ < kFileChunk) return true;
    return flush();
  }

  // Hands every waiting packet to the queue by the send rule; false when
  // they were dropped. Called before this thread sends an item event or a
  // Cancel, and at the end of the batch.
  bool flush() {
    std::span<Packet> rest(pending_);
    bool sent = true;
    while (!rest.empty()) {
      if (!running_->load(std::memory_order_acquire)) {
        sent = false;
        break;
      }
      SendStatus status = SendStatus::Sent;
      rest = rest.subspan(tx_.send_some_timeout(rest, kSendAttempt, status));
      if (status == SendStatus::Disconnected) {
        sent = false;
        break;
      }
    }
    pending_.clear();
    bytes_ = 0;
    return sent;
  }

 private:
  const RunningFlag& running_;
  Sender<Packet>& tx_;
  std::vector<Packet> pending_;
  std::size_t bytes_ = 0;
};

}  // namespace

bool entry_name_order(const DirEntry& a, const DirEntry& b) {
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  return a.name < b.name;
}

void walk_dir(const std::string& folder, const std::string& prefix, std::vector<OutgoingFile>& list) {
  std::vector<DirEntry> entries;
  {
    UniqueDir dir(folder);
    if (!dir) return;
    // Each status is read beside the listing, by name within the open
    // folder: a look-up of one step instead of the whole path.
    const int at = ::dirfd(dir.get());
    while (const dirent* e = dir.next()) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), e->d_type};
      if (entry.type == DT_UNKNOWN || entry.type == DT_REG) {
        struct stat st {};
        const bool have_stat = ::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (entry.type == DT_UNKNOWN) {
          if (!have_stat) continue;
          entry.type = S_ISLNK(st.st_mode)   ? DT_LNK
                       : S_ISDIR(st.st_mode) ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                                             : DT_UNKNOWN;
        }
        if (have_stat && entry.type == DT_REG) entry.size = static_cast<std::uint64_t>(st.st_size);
      }
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(), entry_name_order);
  for (const DirEntry& entry : entries) {
    const std::string source = join_path(folder, entry.name);
    const std::string rel = prefix + "/" + utf8_lossy(entry.name);
    if (entry.type == DT_REG) {
      list.push_back({source, rel, entry.size});
    } else if (entry.type == DT_DIR) {
      walk_dir(source, rel, list);
    }
    // Links are never followed; pipes, devices and sockets are skipped.
  }
}

bool send_while_running(const RunningFlag& running, Sender<Packet>& tx, Packet packet) {
  while (running->load(std::memory_order_acquire)) {
    switch (tx.send_timeout(packet, kSendAttempt)) {
      case SendStatus::Sent:
        return true;
      case SendStatus::Timeout:
      case SendStatus::Full:
        continue;
      case SendStatus::Disconnected:
        return false;
    }
  }
  return false;
}

Result<std::string> TransferState::queue_outgoing(std::vector<std::string> paths) {
  TransferState& t = *this;
  {
    MutexLock lock(t.link_mutex);
    if (!t.link || !t.link->running->load()) return refusal_error(Refusal::NotConnected);
  }
  std::vector<OutgoingFile> files;
  std::string single_name;
  for (const std::string& path : paths) {
    const auto component = last_component(path);
    if (!component) continue;
    std::string display = utf8_lossy(*component);
    single_name = display;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walk_dir(path, display, files);
      continue;
    }
    if (::stat(path.c_str(), &st) != 0) continue;
    // A pipe, device or socket given directly is refused here: opening a
    // pipe for reading could block the sender for ever.
    if (!S_ISREG(st.st_mode)) continue;
    files.push_back({path, std::move(display), static_cast<std::uint64_t>(st.st_size)});
  }
  if (files.empty()) return refusal_error(Refusal::NothingToSend);

  const std::uint64_t n = t.next_batch.fetch_add(1);
  std::string id = fmt::format("out-{}-{}", now_ms(), n);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;
  TransferItem item;
  item.id = id;
  item.dir = "out";
  item.name = paths.size() == 1 ? single_name : fmt::format("{} files", files.size());
  item.files = files.size();
  item.bytes = bytes;
  item.state = ItemState::Queued;
  CancelFlag flag = t.insert_cancel_flag(id);
  item.at_ms = now_ms();
  upsert_item(item);
  {
    MutexLock lock(t.queue_mutex);
    t.queue.push_back(OutgoingJob{id, std::move(files), std::move(flag)});
  }
  {
    MutexLock lock(t.wake_mutex);
    if (t.wake_tx) (void)t.wake_tx->try_send(TransferWake{});
  }
  return id;
}

bool send_batch(TransferState& t, Sender<Packet>& tx, OutgoingJob job, const RunningFlag& running,
                std::uint64_t connection) {
  const std::uint64_t batch_files = job.files.size();
  std::uint64_t batch_bytes = 0;
  for (const auto& f : job.files) batch_bytes += f.size;
  std::string batch_name;
  if (auto item = t.modify_item(job.id, [](TransferItem&) {})) batch_name = item->name;
  t.change_item(job.id, [connection](TransferItem& item) {
    item.state = ItemState::Active;
    item.connection = connection;
  });

  t.progress.restart(ProgressPacer::Lane::Out);
  std::uint64_t batch_sent = 0;
  Outbox out(running, tx);
  const FileMarks marks(job.id, batch_bytes, batch_files, batch_name);
  const auto cancelled = [&] {
    if (!out.flush()) return false;
    send_cancel(running, tx, job.id);
    t.change_item(job.id, [](TransferItem& item) { item.state = ItemState::Cancelled; });
    return false;
  };
  for (std::size_t i = 0; i < job.files.size(); ++i) {
    const OutgoingFile& file = job.files[i];
    const std::string file_id = fmt::format("{}-{}", job.id, i);
    UniqueFd fd(::open(file.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      const std::string text = fmt::format("{}: {}", file.rel_path, errno_text(errno));
      if (!out.flush()) return false;
      t.change_item(job.id, [&](TransferItem& item) {
        item.state = ItemState::Failed;
        item.error = text;
      });
      send_cancel(running, tx, job.id);
      return false;
    }
    if (!out.add(marks.begin(file_id, file.rel_path, file.size))) return false;

    std::uint64_t file_sent = 0;
    if (job.cancel->load()) return cancelled();
    while (file_sent != file.size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.size - file_sent));
      // Read straight into the packet's own bytes: no buffer per file to
      // clear and free, which cost more than a small file's read itself.
      std::vector<std::uint8_t> bytes(want);
      const ssize_t got = read_some(fd.get(), bytes.data(), want);
      if (got == 0) {
        if (!out.flush()) return false;
        send_cancel(running, tx, job.id);
        t.fail_item(job.id, file);
        return false;
      }
      if (got < 0) {
        const Error error = errno_error(errno);
        if (!out.flush()) return false;
        send_cancel(running, tx, job.id);
        t.change_item(job.id, [&](TransferItem& item) {
          item.state = ItemState::Failed;
          item.error = error.message();
        });
        return false;
      }
      const auto count = static_cast<std::size_t>(got);
      bytes.resize(count);
      if (!out.add(Packet::make(PacketKind::FileData, std::move(bytes)))) return false;
      batch_sent += count;
      // The record follows every chunk; its event is paced. Marked first,
      // so that the timer finds the mark once the id is held.
      const bool listed = t.update_item(job.id, [&](TransferItem& item) {
        item.bytes_done = batch_sent;
        item.files_done = i;
        item.progress_unreported = true;
      });
      if (listed && t.progress.offer(ProgressPacer::Lane::Out, job.id)) {
        if (!out.flush()) return false;  // the event follows the packets it counts
        t.report_item(job.id);
      }
      file_sent += count;
      if (job.cancel->load()) return cancelled();
    }
    if (!out.add(FileMarks::end(file_id))) return false;
  }
  if (!out.flush()) return false;
  t.change_item(job.id, [](TransferItem& item) {
    item.state = ItemState::Done;
    item.files_done = item.files;
    item.bytes_done = item.bytes;
  });
  MutexLock lock(t.cancel_flags_mutex);
  t.cancel_flags.erase(job.id);
  return true;
}

}  // namespace merovane
