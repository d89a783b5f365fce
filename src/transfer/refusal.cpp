/*
 * Maps each refusal to its code and builds the error from that same mapping, so an error's text
 * and the code cannot drift apart.
 */
#include "transfer/refusal.h"

#include <string>

namespace merovane {

std::string_view refusal_code(Refusal refusal) {
  switch (refusal) {
    case Refusal::Empty: return "empty";
    case Refusal::NotConnected: return "not_connected";
    case Refusal::SendFailed: return "send_failed";
    case Refusal::NothingToSend: return "nothing_to_send";
  }
  return "send_failed";  // not reached: every refusal is named above
}

Error refusal_error(Refusal refusal) { return Error(std::string(refusal_code(refusal))); }

}  // namespace merovane
