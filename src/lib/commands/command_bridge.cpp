/*
 * Matches a page's call by name, converts its JSON arguments to typed values, runs the command
 * behind the name and passes the value or error to the call's answer. open_link is tried first
 * because it needs no managed state; the other names are looked up in a constant table that gives
 * each a body and a place to run. Main bodies finish and answer before invoke_handler returns,
 * while Async ones move the call to the host's worker and answer from there. A missing or mistyped
 * argument ends a body before its command function is reached.
 */
#include "lib/commands/command_bridge.h"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "lib/commands/commands.h"
#include "vcam/linux/vcam_setup.h"

namespace merovane {

namespace {

// The call being served: its name and arguments, for the rejections.
struct Call {
  // A reference, so a Call must not outlive the CommandCall it wraps; it is built as a temporary
  // for the length of one body.
  const CommandCall& call;

  // Null also when the arguments are no object at all, so such a call is rejected for its first
  // required key rather than for its shape.
  const json::Value* find(std::string_view key) const {
    return call.args.is_object() ? call.args.find(key) : nullptr;
  }
  Error missing(std::string_view key) const {
    return Error(fmt::format("command {} missing required key {}", call.name, key));
  }
  Error invalid(std::string_view key, std::string_view expected, const json::Value& got) const {
    return Error(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, call.name,
                             json::describe(got), expected));
  }

  // A null under the key is a type error here, not a missing key.
  Result<std::string> text(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_string()) return invalid(key, "a string", *v);
    return v->as_string();
  }
  // Absent and null both mean "not given", but a value of another type is still rejected instead
  // of being taken for an omitted one.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, "a string", *v);
    return std::optional<std::string>(v->as_string());
  }
  Result<std::vector<std::string>> texts(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_array()) return invalid(key, "a sequence", *v);
    std::vector<std::string> out;
    out.reserve(v->as_array().size());
    for (const auto& e : v->as_array()) {
      // One bad element rejects the whole list: ["/a", 3] fails on the 3, and the error names the
      // list's key, not the position.
      if (!e.is_string()) return invalid(key, "a string", e);
      out.push_back(e.as_string());
    }
    return out;
  }
  // Only absence is an error: a null or a value of any type passes, and the command decides what
  // to do with it.
  Result<json::Value> any(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return missing(key);
    return *v;
  }
  json::Value optional_any(std::string_view key) const {
    const auto* v = find(key);
    return v != nullptr ? *v : json::Value();
  }
};

Result<AppState*> managed_state(CommandHost& host, const CommandCall& call) {
  AppState* app = host.state();
  // An AppState without a core is refused as well, because the bodies dereference app.core without
  // a check of their own.
  if (app == nullptr || !app->core) {
    return Error(fmt::format("state not managed for field `state` on command `{}`", call.name));
  }
  return app;
}

Result<json::Value> null_on_success(Result<void> r) {
  if (!r.ok()) return std::move(r).take_error();
  return commands::null_answer();
}

// For commands whose success carries a value; T must be something a json::Value can be built from,
// here std::string.
template <typename T>
Result<json::Value> as_value(Result<T> r) {
  if (!r.ok()) return std::move(r).take_error();
  return json::Value(std::move(r).value());
}

using Body = Result<json::Value> (*)(CommandHost&, AppState&, const Call&);

Result<json::Value> run_get_state(CommandHost&, AppState& app, const Call&) { return commands::get_state(app); }
Result<json::Value> run_update_settings(CommandHost&, AppState& app, const Call& c) {
  MEROVANE_ASSIGN_OR_RETURN(auto patch, c.any("patch"));
  return commands::update_settings(app, patch);
}
Result<json::Value> run_forget_device(CommandHost&, AppState& app, const Call& c) {
  MEROVANE_ASSIGN_OR_RETURN(auto id, c.text("id"));
  return commands::forget_device(app, id);
}
Result<json::Value> run_send_control(CommandHost&, AppState& app, const Call& c) {
  MEROVANE_ASSIGN_OR_RETURN(auto cmd, c.text("cmd"));
  // A packet that was not queued resolves the promise with false; only a bad argument or missing
  // state rejects it.
  return json::Value(commands::send_control(app, cmd, c.optional_any("value")));
}
Result<json::Value> run_disconnect(CommandHost&, AppState& app, const Call&) {
  commands::disconnect(app);
  return commands::null_answer();
}
Result<json::Value> run_regenerate_pin(CommandHost&, AppState& app, const Call&) {
  return commands::regenerate_pin(app);
}
Result<json::Value> run_get_stats(CommandHost&, AppState& app, const Call&) { return commands::get_stats(app); }
Result<json::Value> run_transfer_state(CommandHost&, AppState& app, const Call&) {
  return commands::transfer_state(app);
}
Result<json::Value> run_send_text(CommandHost&, AppState& app, const Call& c) {
  MEROVANE_ASSIGN_OR_RETURN(auto text, c.text("text"));
  return null_on_success(commands::send_text(app, text));
}
Result<json::Value> run_send_paths(CommandHost&, AppState& app, const Call& c) {
  MEROVANE_ASSIGN_OR_RETURN(auto paths, c.texts("paths"));
  return as_value(commands::send_paths(app, std::move(paths)));
}
Result<json::Value> run_cancel_transfer(CommandHost&, AppState& app, const Call& c) {
  MEROVANE_ASSIGN_OR_RETURN(auto id, c.text("id"));
  commands::cancel_transfer(app, id);
  return commands::null_answer();
}
Result<json::Value> run_clear_transfers(CommandHost&, AppState& app, const Call&) {
  commands::clear_transfers(app);
  return commands::null_answer();
}
Result<json::Value> run_open_received(CommandHost& host, AppState& app, const Call& c) {
  MEROVANE_ASSIGN_OR_RETURN(auto path, c.optional_text("path"));
  return null_on_success(commands::open_received(host, app, path));
}
// The three below run on a worker (Runs::Async): their first step blocks.
Result<json::Value> run_pick_and_send(CommandHost& host, AppState& app, const Call& c) {
  // Read before the dialog opens, so a malformed call is rejected without asking the user
  // anything.
  MEROVANE_ASSIGN_OR_RETURN(auto kind, c.text("kind"));
  return commands::send_picked(app, commands::pick_paths_blocking(host, kind));
}
Result<json::Value> run_choose_receive_dir(CommandHost& host, AppState& app, const Call&) {
  return json::Value(commands::store_receive_dir(app, commands::pick_folder_blocking(host)));
}
Result<json::Value> run_setup_vcam(CommandHost&, AppState& app, const Call&) {
  // The set-up is an argument of finish_vcam_setup, so it has ended, well or badly, before the
  // output refresh is offered.
  return as_value(commands::finish_vcam_setup(app, setup_virtual_camera()));
}

// Main runs on the thread that called invoke_handler, so a body that waits for the user or a long
// job must be Async.
enum class Runs { Main, Async };

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// Every command but open_link, which needs no managed state.
constexpr std::array<Command, 16> kStateCommands{{
    {"get_state", Runs::Main, run_get_state},
    {"update_settings", Runs::Main, run_update_settings},
    {"forget_device", Runs::Main, run_forget_device},
    {"send_control", Runs::Main, run_send_control},
    {"disconnect", Runs::Main, run_disconnect},
    {"regenerate_pin", Runs::Main, run_regenerate_pin},
    {"get_stats", Runs::Main, run_get_stats},
    {"setup_vcam", Runs::Async, run_setup_vcam},
    {"transfer_state", Runs::Main, run_transfer_state},
    {"send_text", Runs::Main, run_send_text},
    {"send_paths", Runs::Main, run_send_paths},
    {"pick_and_send", Runs::Async, run_pick_and_send},
    {"cancel_transfer", Runs::Main, run_cancel_transfer},
    {"clear_transfers", Runs::Main, run_clear_transfers},
    {"open_received", Runs::Main, run_open_received},
    {"choose_receive_dir", Runs::Async, run_choose_receive_dir},
}};

// Looks the state up when the body is about to run, for Async on the worker. A missing state
// therefore reaches the page as an error answer and does not change what invoke_handler returns.
Result<json::Value> serve(CommandHost& host, const CommandCall& call, Body body) {
  MEROVANE_ASSIGN_OR_RETURN(auto app, managed_state(host, call));
  return body(host, *app, Call{call});
}

// open_link needs no managed state: it only reaches the desktop's opener.
Result<json::Value> serve_open_link(CommandHost& host, const CommandCall& call) {
  MEROVANE_ASSIGN_OR_RETURN(auto url, Call{call}.text("url"));
  return null_on_success(commands::open_link(host, url));
}

}  // namespace

// True means that the name was recognised, not that the command succeeded: bad arguments and
// failures also return true and travel through the answer.
bool invoke_handler(CommandHost& host, CommandCall call) {
  if (call.name == "open_link") {
    auto answer = serve_open_link(host, call);
    call.answer(std::move(answer));
    return true;
  }
  for (const auto& command : kStateCommands) {
    if (command.name != call.name) continue;
    if (command.runs == Runs::Main) {
      auto answer = serve(host, call, command.body);
      call.answer(std::move(answer));
      return true;
    }
    // The host outlives every call it hands over (it lives as long as the
    // window), so the task may keep a reference to it.
    auto shared = std::make_shared<CommandCall>(std::move(call));
    // Copies of the std::function share one call, which lives until the last copy is gone. The
    // body pointer is captured by value, so the task does not depend on the loop variable.
    host.run_blocking([&host, shared, body = command.body] {
      // A placeholder; each way through the try below replaces it.
      Result<json::Value> answer = Error("");
      // An exception leaving the job would skip the answer and leave the page's promise pending,
      // so it is turned into an error that names the command.
      try {
        answer = serve(host, *shared, body);
      } catch (const std::exception& e) {
        answer = Error(fmt::format("command {} failed: {}", shared->name, e.what()));
      } catch (...) {
        answer = Error(fmt::format("command {} failed", shared->name));
      }
      // Outside the try, so that an exception thrown by the answer itself is not caught above and
      // answered a second time.
      shared->answer(std::move(answer));
    });
    return true;
  }
  return false;
}

}  // namespace merovane
