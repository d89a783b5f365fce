#pragma once

#include <string_view>

#include "base/error.h"

namespace merovane {

// Why a text or a batch was not sent. The code travels as the error's text to
// the front end, which shows it in the user's language.
enum class Refusal { Empty, NotConnected, SendFailed, NothingToSend };

// "empty", "not_connected", "send_failed" or "nothing_to_send".
std::string_view refusal_code(Refusal refusal);

// The condition a caller branches on: InvalidArgument (empty, nothing to
// send), Unavailable (not connected), TimedOut (the link took nothing in time).
ErrorCode refusal_error_code(Refusal refusal);

// An error whose text is the refusal's page code and whose code is
// refusal_error_code's.
Error refusal_error(Refusal refusal);

}  // namespace merovane
