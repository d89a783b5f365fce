#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace merovane {

// Why a phone was refused at pairing: no PIN given, or a PIN that does not
// match (or that was not looked at, while its address is paused).
enum class RejectReason { PinRequired, WrongPin };

// "pin_required" or "wrong_pin", as the reply and the log line name it.
std::string_view reject_reason_text(RejectReason reason);

// The answer to a Hello. An absent field's key is left out; the others are
// written in ascending byte order, the order phones have always received.
struct HelloReply {
  bool ok = false;
  std::optional<std::string> os;
  std::optional<std::string> pc_id;
  std::optional<std::string> pc_name;
  std::optional<std::uint32_t> proto;
  std::optional<std::string> reason;
  std::optional<bool> speaker;
  std::optional<bool> transfer;
};

json::Value to_json(const HelloReply& reply);

// The four answers to a Hello.

// A transfer connection accepted: ok, os, pc_id, pc_name, proto.
json::Value transfer_accept_reply(std::string_view pc_name, std::string_view pc_id);
// A media session accepted: the transfer keys, then speaker and transfer.
json::Value media_accept_reply(std::string_view pc_name, std::string_view pc_id, bool speaker);
// A media connection while a session runs: {"ok":false,"reason":"busy"}.
json::Value busy_reply();
// Pairing failed, with the reason's text.
json::Value reject_reply(std::string_view pc_name, RejectReason reason);

}  // namespace merovane
