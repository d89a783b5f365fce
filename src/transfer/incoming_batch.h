#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/channel.h"
#include "base/result.h"
#include "wire/packet.h"
#include "transfer/part_file.h"
#include "transfer/transfer_state.h"

namespace merovane {

// The file being received; at most one per connection. FileData and FileEnd
// always apply to it. Dropping it deletes its part file.
struct IncomingFile {
  std::string file_id;  // the phone's id, for "incomplete file {}"
  std::string batch;    // the phone's batch id
  std::string final_path;
  bool top_level = false;  // a single component: its name is the item's path
  std::string top;         // the top-level name chosen at FileBegin
  CancelFlag cancel;       // its batch's flag on this connection
  PartFile part;
  std::uint64_t size = 0;  // as announced
  std::uint64_t written = 0;
};

// What the receive loop remembers of one batch of the connection.
struct IncomingBatch {
  // First cleaned path component -> the name chosen for it in the receive
  // folder, so every file of the batch below one top-level folder stays there.
  std::unordered_map<std::string, std::string> tops;
  bool blocked = false;  // failed on the PC or seen cancelled: FileBegin ignored
  // Files that ended incomplete, and the first one's error. The batch ends
  // once every announced file has been met, received or incomplete: "done"
  // when none failed, else "failed" with this error. Until then its item
  // stays "active" and already carries this error, so the page shows what
  // went wrong while the rest arrives.
  std::uint64_t failed_files = 0;
  std::optional<std::string> first_error;
  // The user's cancel of this batch on this connection; also stored in
  // TransferState::cancel_flags under "in-{batch}" until the batch completes,
  // its item leaves the list or the connection ends. A later connection
  // makes its own, so a cancel never outlives the connection it was made on.
  CancelFlag cancel;
};

// Where the loop reads packets from: read_packet on the connection's reader.
using PacketSource = std::function<Result<Packet>()>;

// The reading side of a transfer connection, on its "session" thread. Reads
// until Bye (success) or a read error (returned). Answers Pings, records
// texts, receives files into the receive folder and honours cancels. No
// part file survives it. `connection` (the connection's generation + 1)
// marks the items it makes "active".
Result<void> transfer_receive_loop(TransferState& transfer, const PacketSource& next_packet, Sender<Packet>& tx,
                                   std::uint64_t connection);

}  // namespace merovane
