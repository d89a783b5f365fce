#include "transfer/outgoing_batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/mutex.h"
#include "base/text.h"
#include "transfer/refusal.h"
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
    while (const dirent* e = dir.next()) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
  }
  std::sort(entries.begin(), entries.end(), entry_name_order);
  for (const DirEntry& entry : entries) {
    const std::string source = join_path(folder, entry.name);
    unsigned char type = entry.type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::lstat(source.c_str(), &st) != 0) continue;
      have_stat = true;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    const std::string rel = prefix + "/" + utf8_lossy(entry.name);
    if (type == DT_REG) {
      if (!have_stat && ::lstat(source.c_str(), &st) != 0) st.st_size = 0;
      list.push_back({source, rel, static_cast<std::uint64_t>(st.st_size)});
    } else if (type == DT_DIR) {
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
  const auto cancelled = [&] {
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
      t.change_item(job.id, [&](TransferItem& item) {
        item.state = ItemState::Failed;
        item.error = text;
      });
      send_cancel(running, tx, job.id);
      return false;
    }
    json::Value begin = json::Value::object();
    begin.set("id", file_id);
    begin.set("batch", job.id);
    begin.set("path", file.rel_path);
    begin.set("size", file.size);
    begin.set("batch_name", batch_name);
    begin.set("batch_files", batch_files);
    begin.set("batch_bytes", batch_bytes);
    if (!send_while_running(running, tx, Packet::json(PacketKind::FileBegin, begin))) return false;

    std::vector<std::uint8_t> buffer(kFileChunk, 0);
    std::uint64_t file_sent = 0;
    if (job.cancel->load()) return cancelled();
    while (file_sent != file.size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.size - file_sent));
      const ssize_t got = read_some(fd.get(), buffer.data(), want);
      if (got == 0) {
        send_cancel(running, tx, job.id);
        t.fail_item(job.id, file);
        return false;
      }
      if (got < 0) {
        const Error error = errno_error(errno);
        send_cancel(running, tx, job.id);
        t.change_item(job.id, [&](TransferItem& item) {
          item.state = ItemState::Failed;
          item.error = error.message();
        });
        return false;
      }
      const auto count = static_cast<std::size_t>(got);
      Packet data = Packet::make(PacketKind::FileData, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got));
      if (!send_while_running(running, tx, std::move(data))) return false;
      batch_sent += count;
      // The record follows every chunk; its event is paced. Marked first,
      // so that the timer finds the mark once the id is held.
      auto copy = t.modify_item(job.id, [&](TransferItem& item) {
        item.bytes_done = batch_sent;
        item.files_done = i;
        item.progress_unreported = true;
      });
      if (copy && t.progress.offer(ProgressPacer::Lane::Out, job.id)) t.report_item(*copy);
      file_sent += count;
      if (job.cancel->load()) return cancelled();
    }
    json::Value end = json::Value::object();
    end.set("id", file_id);
    if (!send_while_running(running, tx, Packet::json(PacketKind::FileEnd, end))) return false;
  }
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
