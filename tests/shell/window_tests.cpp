#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "shell/assets.h"
#include "testkit/comma_locale.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"
#include "x_close.h"
#include "xdnd_source.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using testkit::Program;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// A top-level X window as xwininfo lists it.
struct XWindow {
  unsigned long id = 0;
  std::string title;
  int width = 0, height = 0, x = 0, y = 0;
};

std::optional<std::string> tool_output(const std::string& display, std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = {{"DISPLAY", display}};
  auto out = run_process(spec);
  if (!out || !out->status.success()) return std::nullopt;
  return out->out;
}

std::vector<XWindow> top_windows(const std::string& display) {
  std::vector<XWindow> found;
  auto tree = tool_output(display, {"xwininfo", "-root", "-children"});
  if (!tree) return found;
  std::istringstream in(*tree);
  // "     0x1400007 "Merovane": ("merovane" "Merovane")  1180x760+210+120  +210+120"
  for (std::string text; std::getline(in, text);) {
    const auto id = text.find("0x");
    const auto open = text.find('"');
    const auto close = text.find("\": (");
    if (id == std::string::npos || open == std::string::npos || close == std::string::npos || open > close) continue;
    const auto end = text.find(')', close);
    if (end == std::string::npos) continue;
    XWindow w;
    w.id = std::stoul(text.substr(id), nullptr, 16);
    w.title = text.substr(open + 1, close - open - 1);
    if (std::sscanf(text.c_str() + end + 1, " %dx%d%d%d", &w.width, &w.height, &w.x, &w.y) != 4) continue;
    found.push_back(std::move(w));
  }
  return found;
}

// A top-level window that is transient for another, that is a dialog, and
// its WM_NAME ("" when it has none).
struct XDialog {
  unsigned long id = 0;
  std::string name;
};

std::optional<XDialog> wait_dialog(const std::string& display, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream in(tool_output(display, {"xwininfo", "-root", "-children"}).value_or(""));
    for (std::string text; std::getline(in, text);) {
      const auto at = text.find("0x");
      if (at == std::string::npos || text.find("root window") != std::string::npos) continue;
      const std::string window = text.substr(at, text.find(' ', at) - at);
      auto props = tool_output(display, {"xprop", "-id", window, "WM_TRANSIENT_FOR", "WM_NAME"});
      if (!props || props->find("WM_TRANSIENT_FOR(WINDOW)") == std::string::npos) continue;
      XDialog dialog{std::stoul(window, nullptr, 16), ""};
      // 'WM_NAME(UTF8_STRING) = "text"', or 'WM_NAME:  not found.'
      if (const auto name = props->find("WM_NAME("); name != std::string::npos) {
        const auto open = props->find('"', name);
        const auto close = open == std::string::npos ? open : props->find('"', open + 1);
        if (close != std::string::npos) dialog.name = props->substr(open + 1, close - open - 1);
      }
      return dialog;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// A simulated phone paired with the program whose page put
// "port:N,pin:P|" in its title.
Result<testkit::PhoneSim> pair_phone(const std::string& title) {
  const auto port_at = title.find("port:");
  const auto pin_at = title.find("pin:");
  if (port_at == std::string::npos || pin_at == std::string::npos) return Error("no port and PIN in " + title);
  auto phone = testkit::PhoneSim::connect(static_cast<std::uint16_t>(std::stoul(title.substr(port_at + 5))));
  if (!phone) return phone.error();
  testkit::HelloFields hello;
  hello.pin = title.substr(pin_at + 4, title.find('|', pin_at) - pin_at - 4);
  if (auto welcome = phone->handshake(hello); !welcome) return welcome.error();
  return phone;
}

// A private X server (and, when asked, a private session bus) per test, so
// that tests run side by side.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_program("Xvfb", default_search_path()) || !find_program("xwininfo", default_search_path())) {
      GTEST_SKIP() << "Xvfb or xwininfo (x11-utils) is not installed";
    }
    // -displayfd: the server binds the first free display itself (its
    // abstract socket is the one arbiter, so servers started at once never
    // share one) and names it only once it listens. -noreset: by default an
    // X server resets whenever its last client leaves, and a client that
    // connects meanwhile (the program, just as a window query ends) is
    // dropped, which GTK reports as "cannot open the display". Its standard
    // error goes to a file: every display it finds taken adds two lines, and
    // a pipe nobody reads could fill and stall it before it names its own.
    const std::string log = (home_.path() / "xvfb.log").string();
    xvfb_.emplace("/bin/sh",
                  std::vector<std::string>{"-c", "exec /usr/bin/Xvfb \"$@\" 2>\"$0\"", log, "-displayfd", "1",
                                           "-screen", "0",
                                           std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                                           "-nolisten", "tcp", "-noreset"},
                  std::vector<std::string>{});
    auto number = xvfb_->read_line(20s);
    ASSERT_TRUE(number) << "no display from Xvfb: " << file_text(log);
    display_ = ":" + *number;
    // A server that named its display must answer on it; if it does not,
    // the fixture says so here rather than the program failing later.
    ASSERT_TRUE(tool_output(display_, {"xwininfo", "-root"})) << "Xvfb on " << display_ << ": " << file_text(log);
  }

  // What the fixture's X server says, for a failure report.
  std::string display_report() {
    const bool answers = tool_output(display_, {"xwininfo", "-root"}).has_value();
    return "\nXvfb on " + display_ + (answers ? " answers" : " does not answer") + "; its log: " +
           file_text((home_.path() / "xvfb.log").string());
  }

  static std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The first top-level window whose title starts with `prefix` and contains
  // every one of `parts`. Gives up at once when `program`, which should show
  // it, has ended.
  std::optional<XWindow> wait_window(Program& program, const std::string& prefix,
                                     const std::vector<std::string>& parts = {},
                                     std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<XWindow> last;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& w : top_windows(display_)) {
        if (w.title.rfind(prefix, 0) != 0) continue;
        last = w;
        bool all = true;
        for (const auto& p : parts) all = all && w.title.find(p) != std::string::npos;
        if (all) return w;
      }
      if (auto status = program.wait_exit(0ms)) {
        ADD_FAILURE() << "the program ended (wait status " << *status << ") before a window \"" << prefix
                      << "\" showed: " << program.drain_stderr(1s) << display_report();
        return std::nullopt;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (last) ADD_FAILURE() << "last title seen: " << last->title;
    return std::nullopt;
  }

  void TearDown() override {
    if (kThreadSanitizer) expect_no_races_of_ours();
    // Gently, so that the server removes its lock file and socket.
    if (xvfb_ && xvfb_->pid() > 0) {
      ::kill(xvfb_->pid(), SIGTERM);
      (void)xvfb_->wait_exit(5s);
    }
  }

  void start_session_bus() {
    bus_.emplace("/usr/bin/dbus-daemon",
                 std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                 std::vector<std::string>{});
    auto address = bus_->read_line(10s);
    ASSERT_TRUE(address) << bus_->drain_stderr(1s);
    bus_address_ = *address;
  }

  std::unique_ptr<Program> start(const char* program, std::vector<std::string> args = {},
                                 std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env{
        "DISPLAY=" + display_,
        "GDK_BACKEND=x11",
        "WAYLAND_DISPLAY",
        "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
        "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
        "XDG_DATA_HOME=" + (home_.path() / "data").string(),
        bus_address_.empty() ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
    };
    // GLib's and WebKit's own atomics are not instrumented and raise many
    // reports; they go to files, where only reports through our code count
    // (and a full standard-error pipe cannot stall the program).
    if (kThreadSanitizer) env.push_back("TSAN_OPTIONS=log_path=" + (home_.path() / "tsan").string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<Program>(program, std::move(args), env);
  }

  // A report counts as ours when one of its two racing accesses is made by
  // code of our own program, not by a library it calls into.
  static bool access_in_our_code(const std::string& report) {
    std::istringstream in(report);
    bool in_access = false, first_frame = false;
    for (std::string line; std::getline(in, line);) {
      const bool access = line.find(" of size ") != std::string::npos &&
                          (line.rfind("  Read", 0) == 0 || line.rfind("  Write", 0) == 0 ||
                           line.rfind("  Atomic", 0) == 0 || line.rfind("  Previous", 0) == 0);
      if (access) {
        in_access = first_frame = true;
        continue;
      }
      if (line.empty() || line.rfind("    #", 0) != 0) {
        in_access = false;
        continue;
      }
      if (!in_access || !first_frame || line.find("libtsan.so") != std::string::npos) continue;
      first_frame = false;
      if (line.find("(merovane+") != std::string::npos || line.find("(merovane-window.so+") != std::string::npos ||
          line.find("(merovane_shell_probe+") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  void expect_no_races_of_ours() {
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      if (entry.path().filename().string().rfind("tsan.", 0) != 0) continue;
      std::ifstream in(entry.path());
      const std::string log{std::istreambuf_iterator<char>(in), {}};
      constexpr std::string_view marker = "WARNING: ThreadSanitizer";
      for (auto at = log.find(marker); at != std::string::npos;) {
        const auto next = log.find(marker, at + marker.size());
        const std::string report = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (access_in_our_code(report)) ADD_FAILURE() << report;
        at = next;
      }
    }
  }

  testkit::TempDir home_;
  std::optional<Program> xvfb_;
  std::optional<Program> bus_;
  std::string display_;
  std::string bus_address_;
};

TEST_F(WindowTest, OpensCentredAtItsSizeAndEndsWhenClosed) {
  if (shell::find_asset(shell::ui_assets(), "/index.html") == nullptr) {
    GTEST_SKIP() << "the front end is not in this build";
  }
  auto program = start(MEROVANE_PROGRAM);
  auto window = wait_window(*program, "Merovane");
  ASSERT_TRUE(window) << program->drain_stderr(1s);
  EXPECT_EQ(window->title, "Merovane");
  EXPECT_EQ(window->width, 1180);
  EXPECT_EQ(window->height, 760);
  // GTK may map the window before it moves it to the centre.
  const int centre_x = (kScreenWidth - 1180) / 2;
  const int centre_y = (kScreenHeight - 760) / 2;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (window->x != centre_x || window->y != centre_y) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    if (auto again = wait_window(*program, "Merovane")) window = again;
  }
  EXPECT_EQ(window->x, centre_x);
  EXPECT_EQ(window->y, centre_y);
  auto hints = tool_output(display_, {"xprop", "-id", std::to_string(window->id), "WM_NORMAL_HINTS"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("minimum size: 940 by 640"), std::string::npos) << *hints;

  ASSERT_TRUE(testkit::request_close(display_, window->id));
  auto status = program->wait_exit(10s);
  ASSERT_TRUE(status) << "still running after its window was closed";
  EXPECT_EQ(*status, 0);
}

// The pop-up lists of the pages' drop-downs are drawn by GTK in the program
// itself, where the page's web fonts do not reach: the program hands every
// shipped font file to fontconfig as it starts.
TEST_F(WindowTest, ShippedFontsAreHandedToGtkAtStart) {
  std::size_t shipped = 0;
  for (const auto& asset : shell::ui_assets()) shipped += asset.path.ends_with(".woff2") ? 1u : 0u;
  if (shipped == 0) GTEST_SKIP() << "the front end is not in this build";
  auto program = start(MEROVANE_PROGRAM);
  ASSERT_TRUE(wait_window(*program, "Merovane")) << program->drain_stderr(1s);
  std::size_t registered = 0;
  const auto fds = std::filesystem::path("/proc") / std::to_string(program->pid()) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    registered += target.rfind("/memfd:merovane-font", 0) == 0 ? 1u : 0u;
  }
  EXPECT_EQ(registered, shipped);
}

TEST_F(WindowTest, PageCommandsAreAnsweredAndCoreEventsReachIt) {
  auto program = start(MEROVANE_SHELL_PROBE);
  // The page's own script ran (served with its type under nosniff), the
  // policy refused eval, a command was answered, an unknown one rejected.
  auto window = wait_window(*program, "probe|",
                            {"state=version:", "unknown=unknown command: no_such_command", "eval=blocked"});
  ASSERT_TRUE(window) << program->drain_stderr(1s);
  auto phone = pair_phone(window->title);
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_TRUE(wait_window(*program, "probe|", {"event=session:Sim Phone"}));

  phone->close();
  EXPECT_TRUE(wait_window(*program, "probe|", {"event=ended"}));
}

// Nothing waits for the core's threads: the process ends with the window
// and the system closes the phone's connection.
TEST_F(WindowTest, ClosingWithAPhoneConnectedEndsTheProcessAndTheConnection) {
  auto program = start(MEROVANE_SHELL_PROBE);
  auto window = wait_window(*program, "probe|", {"state=version:"});
  ASSERT_TRUE(window) << program->drain_stderr(1s);
  auto phone = pair_phone(window->title);
  ASSERT_TRUE(phone) << phone.error().message();
  ASSERT_TRUE(wait_window(*program, "probe|", {"event=session:"}));

  ASSERT_TRUE(testkit::request_close(display_, window->id));
  auto status = program->wait_exit(10s);
  ASSERT_TRUE(status) << "still running after its window was closed";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(phone->closed_within(5s));
}

// GTK sets the process locale from the environment. In a comma-decimal one
// the page's 2.5 and the phone's 1.5 must keep their fractions on the way
// through the program.
TEST_F(WindowTest, FractionsSurviveACommaDecimalLocale) {
  const auto locales = home_.path() / "locale";
  std::filesystem::create_directories(locales);
  if (const auto why = testkit::make_comma_locale(locales); !why.empty()) GTEST_SKIP() << why;
  auto program = start(MEROVANE_SHELL_PROBE, {},
                       {"LOCPATH=" + locales.string(), std::string("LC_ALL=") + testkit::kCommaLocale});
  auto window = wait_window(*program, "probe|", {"state=version:"});
  ASSERT_TRUE(window) << program->drain_stderr(1s);
  auto phone = pair_phone(window->title);
  ASSERT_TRUE(phone) << phone.error().message();
  auto control = phone->read_kind(PacketKind::Control, 10s);
  ASSERT_TRUE(control) << control.error().message();
  EXPECT_EQ(control->text(), R"({"cmd":"zoom","value":2.5})");
  ASSERT_TRUE(phone->send_json(PacketKind::PhoneStatus, json::parse(R"({"zoom":1.5})").value()));
  EXPECT_TRUE(wait_window(*program, "probe|", {"status=zoom:1.5"}));
}

TEST_F(WindowTest, SecondStartHandsOverAndEnds) {
  if (!find_program("dbus-daemon", default_search_path())) GTEST_SKIP() << "no dbus-daemon";
  start_session_bus();
  auto first = start(MEROVANE_SHELL_PROBE);
  ASSERT_TRUE(wait_window(*first, "probe|", {"state=version:"})) << first->drain_stderr(1s);

  auto second = start(MEROVANE_SHELL_PROBE);
  auto status = second->wait_exit(15s);
  ASSERT_TRUE(status) << "the second start kept running";
  EXPECT_EQ(*status, 0) << second->drain_stderr(1s);

  std::size_t windows = 0;
  for (const auto& w : top_windows(display_)) windows += w.title.rfind("probe|", 0) == 0 ? 1u : 0u;
  EXPECT_EQ(windows, 1u);
  EXPECT_FALSE(first->wait_exit(100ms)) << "the first instance ended";
}

// The command waits on a worker while the dialog runs in the main loop; a
// dialog closed without a choice still answers the page. No picker has a
// title of its own: one text could not name every kind of choice.
TEST_F(WindowTest, PickersHaveNoTitleAndAnswerThePageWhenClosedWithoutChoice) {
  if (!find_program("xprop", default_search_path())) GTEST_SKIP() << "no xprop";
  struct Case {
    const char* page;
    const char* answer;  // the title prefix the page shows with the answer
    std::size_t min_size;
  };
  const Case cases[] = {
      {"picker.html", "picker|dir=", std::string_view("picker|dir=/").size()},
      {"picker.html?send=files", "picker|sent=null", 0},
      {"picker.html?send=folder", "picker|sent=null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto program = start(MEROVANE_SHELL_PROBE, {c.page});
    ASSERT_TRUE(wait_window(*program, "picker|waiting")) << program->drain_stderr(1s);
    auto dialog = wait_dialog(display_);
    ASSERT_TRUE(dialog) << "no dialog opened";
    // GTK names an untitled window after the program.
    EXPECT_EQ(dialog->name, std::filesystem::path(MEROVANE_SHELL_PROBE).filename().string());
    ASSERT_TRUE(testkit::request_close(display_, dialog->id));
    auto answered = wait_window(*program, c.answer);
    ASSERT_TRUE(answered);
    EXPECT_GE(answered->title.size(), c.min_size) << answered->title;
    EXPECT_FALSE(program->wait_exit(100ms)) << "the program ended with the dialog";
    ::kill(program->pid(), SIGTERM);
    (void)program->wait_exit(10s);
  }
}

// The value of "|key=" in a title ("" when it has none).
std::string title_field(const std::string& title, const std::string& key) {
  const auto at = title.find("|" + key + "=");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 2;
  return title.substr(from, title.find('|', from) - from);
}

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::string n;
  for (char c : text + ",") {
    if ((c >= '0' && c <= '9') || c == '-') {
      n += c;
    } else if (!n.empty()) {
      out.push_back(std::stoi(n));
      n.clear();
    }
  }
  return out;
}

// A drag from another program's window, over the real front end's share
// page: the drop zone lights up as the drag comes in and stays lit while the
// pointer crosses the zone's own parts (where the web view reports leaving
// the zone for a child) and the rest of the window; it goes out when the
// drag leaves, and a drop hands the page the dragged files.
TEST_F(WindowTest, DropZoneStaysLitWhileADragIsOverTheWindow) {
  if (shell::find_asset(shell::ui_assets(), "/index.html") == nullptr) {
    GTEST_SKIP() << "the front end is not in this build";
  }
  auto program = start(MEROVANE_SHELL_PROBE, {"--ui", "drag-watch.js"});
  auto window = wait_window(*program, "drag|ready");
  ASSERT_TRUE(window) << program->drain_stderr(1s);
  const std::vector<int> zone = numbers(title_field(window->title, "zone"));
  const std::vector<int> parts = numbers(title_field(window->title, "parts"));
  ASSERT_EQ(zone.size(), 4u) << window->title;
  ASSERT_GE(parts.size(), 8u) << window->title;

  const auto file = home_.path() / "a photo.jpg";
  std::ofstream(file) << "x";
  const std::string uri = "file://" + (home_.path() / "a%20photo.jpg").string();
  testkit::XdndSource source(display_, {uri});
  ASSERT_TRUE(source.ok());
  // The points the pointer passes, in the page's coordinates: into the
  // zone's middle, over each of its parts, out to the card beside it and
  // the sidebar, and back.
  std::vector<std::pair<int, int>> path{{zone[0] + zone[2] / 2, zone[1] + zone[3] / 2}};
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) path.emplace_back(parts[i], parts[i + 1]);
  path.emplace_back(zone[0] - 40, zone[1] + zone[3] / 2);
  path.emplace_back(100, 300);
  path.push_back(path.front());

  const auto lit = [&](const char* hot, const char* offs) {
    return wait_window(*program, "drag|ready", {std::string("|hot=") + hot + "|", std::string("|offs=") + offs + "|"}, 10s);
  };
  ASSERT_TRUE(source.enter(window->id));
  for (const auto& [x, y] : path) {
    SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
    ASSERT_TRUE(source.move(window->x + x, window->y + y)) << "the window did not answer the drag";
    EXPECT_TRUE(source.accepted());
    // An answered position has reached the page: it is lit, never put out.
    ASSERT_TRUE(lit("1", "0"));
  }
  source.leave();
  EXPECT_TRUE(lit("0", "1")) << "still lit after the drag left";

  ASSERT_TRUE(source.enter(window->id));
  ASSERT_TRUE(source.move(window->x + path.front().first, window->y + path.front().second));
  ASSERT_TRUE(lit("1", "1"));
  ASSERT_TRUE(source.drop()) << "the drop was not finished";
  EXPECT_TRUE(wait_window(*program, "drag|ready", {"|hot=0|", "|sent=" + file.string()}, 10s));
  ::kill(program->pid(), SIGTERM);
  (void)program->wait_exit(10s);
}

// At the window's smallest size, in both languages, every step of the
// first-run guide shows its forward button without scrolling, even the
// set-up step with its three install commands.
TEST_F(WindowTest, GuideButtonsShowAtTheSmallestSize) {
  if (shell::find_asset(shell::ui_assets(), "/index.html") == nullptr) {
    GTEST_SKIP() << "the front end is not in this build";
  }
  auto program = start(MEROVANE_SHELL_PROBE, {"--ui", "guide-watch.js"});
  auto window = wait_window(*program, "guide|waiting");
  ASSERT_TRUE(window) << program->drain_stderr(1s);
  ASSERT_TRUE(testkit::request_size(display_, window->id, 940, 640));
  auto done = wait_window(*program, "guide|done");
  ASSERT_TRUE(done);
  for (const char* lang : {"en", "bn"}) {
    for (int step = 0; step < 4; ++step) {
      const std::string key = lang + std::to_string(step);
      EXPECT_EQ(title_field(done->title, key), "in") << key << " in " << done->title;
    }
  }
  ::kill(program->pid(), SIGTERM);
  (void)program->wait_exit(10s);
}

TEST(WindowMode, WithoutADisplayItStopsWithTheBuildError) {
  testkit::TempDir home;
  Program program(MEROVANE_SHELL_PROBE, {},
                  {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                   "XDG_CONFIG_HOME=" + home.path().string()});
  auto status = program.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(program.drain_stderr(2s).find("error while building Merovane"), std::string::npos);
}

}  // namespace
}  // namespace merovane
