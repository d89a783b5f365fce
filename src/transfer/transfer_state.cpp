#include "transfer/transfer_state.h"

#include "base/text.h"

namespace merovane {

Result<void> TransferState::send_text(CoreState&, std::string_view text) {
  if (trim_unicode(text).empty()) return Error("empty");
  return Error("not_connected");
}

Result<std::string> TransferState::queue_outgoing(CoreState&, std::vector<std::string>) {
  return Error("not_connected");
}

}  // namespace merovane
