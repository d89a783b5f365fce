/*
 * Ends the current connection by a shutdown, which acts on every duplicate of the socket; closing
 * the link's copy alone would not.
 */
#include "transfer/transfer_link.h"

#include <sys/socket.h>

#include "base/mutex.h"
#include "transfer/transfer_state.h"

namespace merovane {

void close_transfer_link(TransferState& state) {
  MutexLock lock(state.link_mutex);
  if (!state.link) return;
  ::shutdown(state.link->socket.get(), SHUT_RDWR);  // a failure is ignored
  state.link.reset();
}

}  // namespace merovane
