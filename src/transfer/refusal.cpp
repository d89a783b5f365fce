/*
 * Turns a refusal into a text code and a condition to branch on, and refusal_error() packs both
 * into one Error. A new refusal needs a case in both switches, or it ends at the general returns
 * below them.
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

ErrorCode refusal_error_code(Refusal refusal) {
  switch (refusal) {
    // These two share a condition, so only the text code tells them apart.
    case Refusal::Empty:
    case Refusal::NothingToSend: return ErrorCode::InvalidArgument;
    case Refusal::NotConnected: return ErrorCode::Unavailable;
    case Refusal::SendFailed: return ErrorCode::TimedOut;
  }
  return ErrorCode::Unknown;  // not reached: every refusal is named above
}

Error refusal_error(Refusal refusal) {
  return Error(refusal_error_code(refusal), std::string(refusal_code(refusal)));
}

}  // namespace merovane
