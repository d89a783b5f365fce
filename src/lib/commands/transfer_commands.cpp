/*
 * Carries out the pages' transfer commands on the core's transfer object, using the host for
 * dialogs and for opening files and folders. Picking is split in two: a blocking step asks the
 * user and drops what is no absolute path, then a second step queues or stores the rest.
 */
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/mutex.h"
#include "base/utf8.h"
#include "lib/commands/commands.h"
#include "transfer/receive_dir.h"
#include "transfer/transfer_state.h"

namespace merovane::commands {

namespace fs = std::filesystem;

namespace {

// The shell's dialogs may hand back locations that are no local path; only
// absolute paths can be sent or stored.
bool is_local_path(const std::string& entry) { return entry.starts_with('/'); }

// Text for the pages only: bytes that are not valid UTF-8 are replaced, so open_received works on
// the path itself.
std::string receive_dir_text(CoreState& core) { return utf8_lossy(core.transfer.receive_dir()); }

}  // namespace

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path) {
    // Where char is signed, a byte above 127 would be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

json::Value transfer_state(AppState& app) {
  auto snapshot = app.core->transfer.snapshot();
  snapshot.set("receive_dir", receive_dir_text(*app.core));
  return snapshot;
}

Result<void> send_text(AppState& app, std::string_view text) { return app.core->transfer.send_text(text); }

Result<std::string> send_paths(AppState& app, std::vector<std::string> paths) {
  return app.core->transfer.queue_outgoing(std::move(paths));
}

void cancel_transfer(AppState& app, std::string_view id) { app.core->transfer.cancel(id); }

void clear_transfers(AppState& app) { app.core->transfer.clear_finished(); }

Result<void> open_received(CommandHost& host, AppState& app, const std::optional<std::string>& path) {
  std::error_code ec;
  // No path, or one that no longer exists, falls through to opening the receive folder. With ec a
  // failed check counts as not existing instead of throwing.
  if (path && fs::exists(fs::path(*path), ec)) {
    const auto canonical = fs::canonical(fs::path(*path), ec);
    return host.reveal_file(ec ? *path : canonical.string());
  }
  const fs::path dir = app.core->transfer.receive_dir();
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  // Follows symbolic links, so a link to a folder is accepted.
  const auto status = fs::status(dir, ec);
  if (ec) return Error(ec.message());
  if (!fs::is_directory(status)) return Error(std::make_error_code(std::errc::not_a_directory).message());
  return host.open_uri(file_uri(dir.string()));
}

std::vector<std::string> pick_paths_blocking(CommandHost& host, std::string_view kind) {
  std::optional<std::vector<std::string>> picked;
  if (kind == "folder") {
    auto folder = host.pick_folder();
    if (folder) picked.emplace().push_back(std::move(*folder));
  } else {
    // Any kind other than "folder" opens the file dialog.
    picked = host.pick_files("files");
  }
  std::vector<std::string> out;
  if (!picked) return out;
  for (auto& entry : *picked) {
    if (is_local_path(entry)) out.push_back(std::move(entry));
  }
  return out;
}

Result<json::Value> send_picked(AppState& app, std::vector<std::string> paths) {
  // A cancelled dialog is a normal outcome, answered with null and never queued as an empty batch.
  if (paths.empty()) return null_answer();
  MEROVANE_ASSIGN_OR_RETURN(auto id, app.core->transfer.queue_outgoing(std::move(paths)));
  return json::Value(std::move(id));
}

std::optional<std::string> pick_folder_blocking(CommandHost& host) {
  auto folder = host.pick_folder();
  if (folder && !is_local_path(*folder)) return std::nullopt;
  return folder;
}

std::string store_receive_dir(AppState& app, const std::optional<std::string>& folder) {
  CoreState& core = *app.core;
  if (folder) {
    // Held over both change and save, so the file matches the settings in memory.
    MutexLock lock(core.settings_mutex);
    core.settings.receive_dir = utf8_lossy(*folder);
    save_settings(core.settings);
  }
  // Asked from the transfer object, so a cancelled choice still answers the folder in use.
  return receive_dir_text(core);
}

Result<std::string> finish_vcam_setup(AppState& app, Result<std::string> outcome) {
  offer_output_refresh(*app.core);
  return outcome;
}

}  // namespace merovane::commands
