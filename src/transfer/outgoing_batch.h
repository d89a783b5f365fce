#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "wire/packet.h"
#include "transfer/transfer_link.h"

namespace merovane {

class TransferState;

// Largest FileData payload and the read buffer of each file sent.
inline constexpr std::size_t kFileChunk = 1048576;

// One file of an outgoing batch.
struct OutgoingFile {
  std::string source;    // where it is read from
  std::string rel_path;  // the relative path given to the phone ("/" between parts)
  std::uint64_t size = 0;  // length when the batch was queued
};

// One queued outgoing batch. `cancel` is the flag also stored in
// TransferState::cancel_flags under `id`.
struct OutgoingJob {
  std::string id;
  std::vector<OutgoingFile> files;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// A folder entry as listed: its name and the type the listing reports
// (DT_UNKNOWN when it does not tell), and a regular file's length.
struct DirEntry {
  std::string name;
  unsigned char type = 0;
  std::uint64_t size = 0;
};

// True when `a`'s name sorts before `b`'s as byte strings (a prefix first).
bool entry_name_order(const DirEntry& a, const DirEntry& b);

// Appends the regular files below `folder`, in byte order of their names,
// as "prefix/name" chains. Symbolic links are never followed and special
// files are skipped; unreadable folders and entries are left out.
void walk_dir(const std::string& folder, const std::string& prefix, std::vector<OutgoingFile>& list);

// Hands `packet` to the queue in 500 ms attempts while `running` is set.
// False when it was dropped (the flag cleared or the queue closed).
bool send_while_running(const RunningFlag& running, Sender<Packet>& tx, Packet packet);

// Sends one batch on "xfer-sender": FileBegin, FileData of at most 1 MiB and
// FileEnd per file, with item events. True when every file was sent and the
// item set "done"; false when cancelled, failed or abandoned (the item is
// then left "active" for the end of connection `connection`, its generation
// + 1, to fail).
bool send_batch(TransferState& transfer, Sender<Packet>& tx, OutgoingJob job, const RunningFlag& running,
                std::uint64_t connection);

}  // namespace merovane
