#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lib/commands/app_state.h"
#include "lib/commands/command_bridge.h"

// The bodies behind the command bridge, each with its arguments already
// converted. The bridge answers the page with their values and error texts.
namespace merovane::commands {

json::Value get_state(AppState& app);
json::Value get_stats(AppState& app);
// Merges the patch into the settings (only when both are objects), applies
// the video switches, renews the announcement when the PC name changed and
// saves. Error: the settings reader's text; then nothing has changed.
Result<json::Value> update_settings(AppState& app, const json::Value& patch);
json::Value forget_device(AppState& app, std::string_view id);
// True when the Control packet was queued for the running media session.
bool send_control(AppState& app, std::string_view cmd, json::Value value);
void disconnect(AppState& app);
json::Value regenerate_pin(AppState& app);
// Error: "not a web link", or the opener's text.
Result<void> open_link(CommandHost& host, std::string_view url);

json::Value transfer_state(AppState& app);
Result<void> send_text(AppState& app, std::string_view text);
Result<std::string> send_paths(AppState& app, std::vector<std::string> paths);
void cancel_transfer(AppState& app, std::string_view id);
void clear_transfers(AppState& app);
Result<void> open_received(CommandHost& host, AppState& app, const std::optional<std::string>& path);

// The blocking steps of the three asynchronous commands, each followed by the
// rest of its body. Call them on a worker thread, never on the main loop.
std::vector<std::string> pick_paths_blocking(CommandHost& host, std::string_view kind);
// The batch id, or null when nothing was picked.
Result<json::Value> send_picked(AppState& app, std::vector<std::string> paths);
std::optional<std::string> pick_folder_blocking(CommandHost& host);
// Stores a chosen folder and answers the effective receive folder.
std::string store_receive_dir(AppState& app, const std::optional<std::string>& folder);
// Offers a refresh of the video output whatever the set-up's outcome.
Result<std::string> finish_vcam_setup(AppState& app, Result<std::string> outcome);

// The answer of the bodies that have no value. A shared constant: building a
// fresh null in each Result trips GCC's uninitialised-use analysis under the
// sanitizers.
const json::Value& null_answer();

// Offers VideoMsg::RefreshOutput to the video queue without waiting.
void offer_output_refresh(CoreState& core);

// "file://" and the path with every byte but unreserved ones and "/"
// percent-encoded.
std::string file_uri(std::string_view path);

}  // namespace merovane::commands
