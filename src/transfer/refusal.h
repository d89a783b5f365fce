#pragma once

#include <string_view>

#include "base/error.h"

namespace merovane {

// Why a text or a batch was not sent. The code travels as the error's text to
// the front end, which shows it in the user's language.
enum class Refusal { Empty, NotConnected, SendFailed, NothingToSend };

// "empty", "not_connected", "send_failed" or "nothing_to_send".
std::string_view refusal_code(Refusal refusal);

// An error whose text is the refusal's code.
Error refusal_error(Refusal refusal);

}  // namespace merovane
