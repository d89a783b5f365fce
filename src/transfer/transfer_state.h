#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merovane {

struct CoreState;

// The transfer connection, transfer list, message list, send queue and cancel
// flags.
// TODO(transfer): the state and its operations arrive with the transfer
// connection; until then there is never a connection.
class TransferState {
 public:
  // Sends a text message to the phone. Errors: "empty", "not_connected",
  // "send_failed".
  static Result<void> send_text(CoreState& core, std::string_view text);
  // Queues a batch of files and folders; returns the batch id. Errors:
  // "not_connected" and the refusals of batch building.
  static Result<std::string> queue_outgoing(CoreState& core, std::vector<std::string> paths);
};

}  // namespace merovane
