#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lib/commands/app_state.h"

namespace merovane {

// One call from a page: the command name as the page wrote it, its argument
// object, and where the answer goes.
struct CommandCall {
  std::string name;
  json::Value args;
  // Called exactly once, on any thread: the value to resolve the page's
  // promise with, or the error whose message the promise is rejected with.
  std::function<void(Result<json::Value>)> answer;
};

// What the commands need from the window shell. The shell implements it;
// tests use a recording double.
class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // The managed state; null until the set-up hook has registered it.
  virtual AppState* state() = 0;
  // Runs `job` on a worker thread, never on the main loop.
  virtual void run_blocking(std::function<void()> job) = 0;
  // Native dialogs, called from a worker thread; they block until the user
  // answers. nullopt: nothing was picked.
  virtual std::optional<std::vector<std::string>> pick_files(std::string_view kind) = 0;
  virtual std::optional<std::string> pick_folder() = 0;
  // The desktop opener.
  virtual Result<void> open_uri(const std::string& uri) = 0;
  // Shows the file in the file manager (the opener on its folder when that
  // fails).
  virtual Result<void> reveal_file(const std::string& path) = 0;
};

// Takes over `call` when its name is exactly one of the commands and returns
// true; the answer may come later, from another thread. Returns false and
// leaves the call unanswered when no command has that name.
bool invoke_handler(CommandHost& host, CommandCall call);

}  // namespace merovane
