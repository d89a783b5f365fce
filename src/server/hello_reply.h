#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace merovane {

// The four answers to a Hello, as generic maps: Packet::json writes their
// keys in ascending byte order whatever the order of insertion.

// A transfer connection accepted: ok, os, pc_id, pc_name, proto.
json::Value transfer_accept_reply(std::string_view pc_name, std::string_view pc_id);
// A media session accepted: the transfer keys, then speaker and transfer.
json::Value media_accept_reply(std::string_view pc_name, std::string_view pc_id, bool speaker);
// A media connection while a session runs: {"ok":false,"reason":"busy"}.
json::Value busy_reply();
// Pairing failed; `reason` is "wrong_pin" or "pin_required".
json::Value reject_reply(std::string_view pc_name, std::string_view reason);

}  // namespace merovane
