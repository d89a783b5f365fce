#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/fd.h"
#include "base/thread.h"
#include "base/result.h"
#include "base/unique_function.h"
#include "wire/packet.h"
#include "wire/packet_io.h"
#include "transfer/incoming_batch.h"
#include "transfer/transfer_item.h"
#include "transfer/transfer_link.h"

namespace merovane {

class TransferState;

// Starts the connection's writer thread ("xfer-writer"), which from then on
// is the only writer of the socket: it writes each packet of the queue and,
// when the queue's senders are all gone or a write fails, clears the flag
// and shuts the socket down. The connection's end joins it.
using StartWriter = UniqueFunction<Result<JoinHandle>(Receiver<Packet>, RunningFlag)>;

// The transfer connection of an accepted, paired phone whose HelloReply has
// been written: run_transfer_connection over read_packet on `reader`, with
// "xfer-writer" running packet_writer_loop on `writer`. Closes all of them
// before it returns.
Result<void> run_transfer_session(std::shared_ptr<TransferState> transfer, UniqueFd socket, PacketReader reader,
                                  PacketWriter writer);

// Makes an accepted, paired connection the current transfer connection and
// runs it until the phone says Bye (success) or a read fails (that error).
// An older connection is closed first; this connection's end, after a
// failed set-up step as after the phone's Bye, undoes only what a newer one
// has not replaced: the link it published is withdrawn, its threads are
// joined and its "active" items fail as "disconnected". A failed set-up
// step's error is the result.
Result<void> run_transfer_connection(std::shared_ptr<TransferState> transfer, UniqueFd socket,
                                     const PacketSource& read, const StartWriter& start_writer);

// Body of "xfer-sender": sends the queued batches one at a time, oldest
// first, while the connection runs; waits for work at most 1 s at a time.
// `connection` is the connection's generation + 1.
void xfer_sender_loop(TransferState& transfer, Sender<Packet> tx, Receiver<TransferWake> wake, RunningFlag running,
                      std::uint64_t connection);

// Body of "xfer-ping", the connection's timer: a Ping with now_us every 3 s,
// offered for at most 1 s, and the progress events the pacer held back
// (TransferState::progress), each once it falls due. Leaves once `running`
// is clear and the pacer's timers are woken.
void xfer_ping_loop(TransferState& transfer, Sender<Packet> tx, RunningFlag running);

// Ids of the items that connection `connection` (generation + 1) made
// "active" and that still are, front first.
std::vector<std::string> active_ids(const std::deque<TransferItem>& items, std::uint64_t connection);

}  // namespace merovane
