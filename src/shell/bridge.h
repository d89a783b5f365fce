#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace merovane::shell {

// A page's command message: JSON text {"cmd": NAME, "args": {...}}.
struct CommandMessage {
  std::string name;
  json::Value args;  // an object; empty when the page sent none
};

Result<CommandMessage> parse_command_message(std::string_view text);

// True for the pages' own URIs, the only ones the web view may navigate to.
bool is_app_uri(std::string_view uri);

}  // namespace merovane::shell
