#pragma once

#include <span>
#include <string_view>

#include "shell/assets.h"
#include "shell/content_security_policy.h"

namespace merovane::shell {

// The fixed application configuration.
inline constexpr std::string_view kAppId = "app.merovane.desktop";
inline constexpr std::string_view kWindowTitle = "Merovane";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 760;
inline constexpr int kMinWidth = 940;
inline constexpr int kMinHeight = 640;
inline constexpr std::string_view kStartPage = "app://localhost/index.html";

struct ShellOptions {
  std::span<const Asset> assets;
  // Test pages report through their title; the product keeps "Merovane".
  bool window_title_follows_page = false;
  std::string_view start_page = kStartPage;
  // Test pages only: a script run in the start page once its own scripts
  // have run; empty for the product.
  std::string_view test_script;
};

// The window mode after logger set-up and module clean-up: builds the
// application, runs the GTK loop on the calling (main) thread and ends the
// process when the loop ends. Start-up failures end it too, with a message.
[[noreturn]] void run(const ShellOptions& options);

}  // namespace merovane::shell
