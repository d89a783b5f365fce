/*
 * Parses a page's command text, each failed check returning its own error, and tests URIs by
 * prefix.
 */
#include "shell/bridge.h"

#include <utility>

namespace merovane::shell {

Result<CommandMessage> parse_command_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Error("a command message must be JSON text");
  json::Value& message = *parsed;
  if (!message.is_object()) return Error("a command message must be an object");
  const json::Value* cmd = message.find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return Error("a command message needs a \"cmd\" name");
  CommandMessage out{cmd->as_string(), json::Value::object()};
  // Missing and null args both keep the empty object set above.
  if (json::Value* args = message.find("args"); args != nullptr && !args->is_null()) {
    if (!args->is_object()) return Error("the \"args\" of a command must be an object");
    out.args = std::move(*args);
  }
  return out;
}

bool is_app_uri(std::string_view uri) {
  constexpr std::string_view origin = "app://localhost/";
  return uri.substr(0, origin.size()) == origin;
}

}  // namespace merovane::shell
