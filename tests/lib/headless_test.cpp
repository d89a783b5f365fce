#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "testkit/free_port.h"
#include "base/file.h"
#include "net/pairing_url.h"
#include "testkit/net_namespace.h"
#include "testkit/other_user.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::free_port;

class Headless : public testing::Test {
 protected:
  testkit::TempDir config;

  // ASSERT leaves only this helper on failure, so the calling test would go on and start the
  // program without its settings.
  void write_settings(const std::string& json) {
    fs::create_directories(config.path() / "Merovane");
    ASSERT_TRUE(write_file((config.path() / "Merovane" / "settings.json").string(), json).ok());
  }
  std::unique_ptr<testkit::Program> start() {
    return std::make_unique<testkit::Program>(
        MEROVANE_PROGRAM, std::vector<std::string>{"--headless"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
  }
};

TEST_F(Headless, PrintsPortPinPairingUrlThenStatisticsEverySecond) {
  const std::uint16_t port = free_port();
  write_settings(R"({"port": )" + std::to_string(port) + R"(, "pc_name": "My Büro", "vcam_enabled": false})");
  auto p = start();
  EXPECT_EQ(p->read_line(5s), "PORT " + std::to_string(port));
  const auto pin_line = p->read_line(5s).value_or("");
  ASSERT_TRUE(std::regex_match(pin_line, std::regex("PIN [0-9]{6}"))) << pin_line;
  const std::string pin = pin_line.substr(4);
  const auto qr = p->read_line(5s).value_or("");
  const std::regex qr_form("QR merovane://connect\\?h=([0-9.,]*)&p=([0-9]+)&k=([0-9]{6})&n=(.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(qr, m, qr_form)) << qr;
  EXPECT_EQ(m[2], std::to_string(port));
  EXPECT_EQ(m[3], pin);
  EXPECT_EQ(m[4], percent_encode("My Büro"));
  // Other tests' namespace links may add addresses such as 10.213.127.1 while
  // this runs: only a loopback address itself is wrong here.
  std::istringstream hosts(m[1].str());
  // An empty host list passes: getline then yields nothing, and the pattern above allows it.
  for (std::string host; std::getline(hosts, host, ',');) EXPECT_NE(host.rfind("127.", 0), 0u) << m[1];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p->read_line(3s), "STATS frames=0 0x0 dropped=0 previews=0 audio_bytes=0 vcam=None err=None");
  }
}

TEST_F(Headless, TakenPortMovesToTheNextOne) {
  const std::uint16_t port = free_port();
  UniqueFd blocker(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker.get(), 1), 0);
  write_settings(R"({"port": )" + std::to_string(port) + "}");
  auto p = start();
  const auto line = p->read_line(5s).value_or("");
  ASSERT_TRUE(line.starts_with("PORT ")) << line;
  EXPECT_NE(line, "PORT " + std::to_string(port));
}

TEST_F(Headless, CommandsAreTrimmedEchoedAndOthersIgnored) {
  write_settings(R"({"port": )" + std::to_string(free_port()) + "}");
  auto p = start();
  ASSERT_TRUE(p->wait_for_line("QR ", 5s));
  // Each ignored line is followed by a probe; the next echo must be the probe.
  const char* ignored[] = {"", "   ", "text", "text   ", "TEXT hi", "sendfile x", "hello", "\xc2\xa0text"};
  int probe = 0;
  for (const char* line : ignored) {
    p->write_stdin(std::string(line) + "\n");
    const std::string probe_text = "probe" + std::to_string(++probe);
    p->write_stdin("text " + probe_text + "\n");
    // wait_for_line returns the next CMD line, so an echo of the ignored line would arrive before
    // the probe's and differ from it. The running number keeps an earlier probe's echo from
    // matching.
    EXPECT_EQ(p->wait_for_line("CMD ", 5s), "CMD text " + probe_text + " -> Err(\"not_connected\")") << line;
  }
  struct Case {
    const char* input;
    const char* echo;
  };
  // No phone is connected, so these commands end in not_connected, even the send of a missing
  // file. Blanks around the whole line go, the carriage return with them, while those after the
  // first blank behind the command word belong to its text and stay.
  const Case cases[] = {
      {"text hello", "CMD text hello -> Err(\"not_connected\")"},
      {" \t text hi  \r", "CMD text hi -> Err(\"not_connected\")"},
      {"text  two blanks", "CMD text  two blanks -> Err(\"not_connected\")"},
      {"text \xe3\x80\x80x", "CMD text \xe3\x80\x80x -> Err(\"not_connected\")"},
      {"send /no/such/file with spaces", "CMD send /no/such/file with spaces -> Err(\"not_connected\")"},
  };
  for (const auto& c : cases) {
    p->write_stdin(std::string(c.input) + "\n");
    EXPECT_EQ(p->wait_for_line("CMD ", 5s), c.echo) << c.input;
  }
}

// Counts the lines of standard error that hold `needle`, reading until none
// has come for `quiet`.
int count_stderr_lines(testkit::Program& p, std::string_view needle, std::chrono::milliseconds quiet) {
  int n = 0;
  while (auto line = p.read_stderr_line(quiet)) n += line->find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Input that is not UTF-8 costs only its own line, with one warning; the end
// of input ends only the command reader.
TEST_F(Headless, EndOfInputEndsOnlyTheCommandReaderAndInvalidTextOnlyItsLine) {
  for (const bool invalid : {false, true}) {
    write_settings(R"({"port": )" + std::to_string(free_port()) + "}");
    auto p = start();
    ASSERT_TRUE(p->wait_for_line("QR ", 5s));
    if (invalid) {
      p->write_stdin("text ab\xff\xfe" "cd\n");
      p->write_stdin("text after\n");
      p->write_stdin("send /no/such/file\n");
      EXPECT_EQ(p->wait_for_line("CMD ", 5s), "CMD text after -> Err(\"not_connected\")");
      EXPECT_EQ(p->wait_for_line("CMD ", 5s), "CMD send /no/such/file -> Err(\"not_connected\")");
      EXPECT_EQ(count_stderr_lines(*p, "not UTF-8", 300ms), 1);
    }
    p->close_stdin();
    // Statistics go on after the end of input.
    for (int i = 0; i < 2; ++i) {
      const auto line = p->read_line(3s).value_or("");
      EXPECT_TRUE(line.starts_with("STATS ")) << line;
    }
    EXPECT_FALSE(p->wait_exit(10ms).has_value());
  }
}

// A reader that stops (a pager, a wrapper that stopped reading) must not
// keep phones out. With standard output a full pipe nobody reads, a phone
// comes and says Bye and the next one is taken; what does not fit is
// dropped and said once on standard error; lines flow again when the reader
// comes back.
TEST_F(Headless, AStoppedReaderKeepsNoPhoneOut) {
  const std::uint16_t port = free_port();
  write_settings(R"({"port": )" + std::to_string(port) + R"(, "vcam_enabled": false})");
  auto p = start();
  ASSERT_TRUE(p->wait_for_line("QR ", 5s));

  // Echoes of long commands fill the pipe and then the program's own queue
  // (1.8 MB of lines against 64 KiB and 1 MiB). Written from a thread of its
  // own: a reader that waited on the output would stop taking input too.
  auto filled = std::async(std::launch::async, [&p] {
    const std::string filler = "text " + std::string(60000, 'x') + "\n";
    for (int i = 0; i < 30; ++i) p->write_stdin(filler);
  });
  EXPECT_EQ(filled.wait_for(10s), std::future_status::ready) << "the command reader waits on standard output";

  testkit::HelloFields hello;
  {
    auto first = testkit::PhoneSim::connect(port);
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto reply = first->handshake(hello);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    ASSERT_EQ(reply->text().find(R"({"ok":true)"), 0u) << reply->text();
    ASSERT_TRUE(first->send(PacketKind::Bye).ok());
    EXPECT_TRUE(first->closed_within(5s));
  }
  // The next phone retries as a phone does; the one before it is gone, so
  // only a session thread stuck on the output could still answer "busy".
  hello.device_id = "sim-phone-2";
  std::string answer;
  for (int i = 0; i < 20 && answer.find(R"({"ok":true)") != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    auto next = testkit::PhoneSim::connect(port);
    ASSERT_TRUE(next.ok()) << next.error().message();
    auto reply = next->handshake(hello);
    answer = reply.ok() ? reply->text() : reply.error().message();
  }
  EXPECT_EQ(answer.find(R"({"ok":true)"), 0u) << answer;

  // The reader comes back: what waited comes out, the drops are told once,
  // and a new command is answered.
  const std::string notice = "lines were dropped";
  int notices = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       notices == 0 && std::chrono::steady_clock::now() < deadline;) {
    while (p->read_line(20ms)) {
    }
    notices += count_stderr_lines(*p, notice, 10ms);
  }
  filled.wait();
  EXPECT_EQ(notices, 1);
  p->write_stdin("text probe\n");
  EXPECT_EQ(p->wait_for_line("CMD ", 5s), "CMD text probe -> Err(\"not_connected\")");
  EXPECT_TRUE(p->wait_for_line("STATS ", 3s).has_value());
  EXPECT_EQ(notices + count_stderr_lines(*p, notice, 300ms), 1);
}

// A front end that reads only standard output: with standard error a full
// pipe nobody reads, neither the command reader nor a phone's handshake
// waits on it. Records past the queue's bound are dropped and said once,
// after the last record written, when the reader comes back; every line is
// still one whole record.
TEST_F(Headless, AStoppedStandardErrorReaderHoldsUpNoThread) {
  const std::uint16_t port = free_port();
  write_settings(R"({"port": )" + std::to_string(port) + R"(, "vcam_enabled": false})");
  auto p = start();
  const std::string pin = p->wait_for_line("PIN ", 5s).value_or("PIN ").substr(4);
  ASSERT_EQ(pin.size(), 6u);

  // One warning a line: far more than the pipe and the queue hold.
  constexpr int kInvalidLines = 12000;
  std::string invalid;
  for (int i = 0; i < kInvalidLines; ++i) invalid += "\xff\n";
  p->write_stdin(invalid);
  p->write_stdin("text probe\n");
  EXPECT_EQ(p->wait_for_line("CMD ", 10s), "CMD text probe -> Err(\"not_connected\")")
      << "the command reader waits on standard error";

  // A neighbour guessing PINs is warned about from inside its handshake;
  // each guess still gets its answer.
  std::string why;
  if (auto ns = testkit::PeerNamespace::create(why)) {
    testkit::HelloFields guess;
    guess.device_id = "guesser";
    for (int i = 0; i < 7; ++i) {
      guess.pin = fmt::format("{:06}", i);
      if (guess.pin == pin) guess.pin = "999999";
      auto sim = testkit::PhoneSim::connect(port, ns->host_ip(), ns->path());
      for (int tries = 0; !sim.ok() && tries < 50; ++tries) {
        std::this_thread::sleep_for(40ms);
        sim = testkit::PhoneSim::connect(port, ns->host_ip(), ns->path());
      }
      ASSERT_TRUE(sim.ok()) << sim.error().message();
      auto reply = sim->handshake(guess, 5s);
      ASSERT_TRUE(reply.ok()) << "guess " << i << ": " << reply.error().message();
      EXPECT_NE(reply->text().find(R"("ok":false)"), std::string::npos) << reply->text();
    }
  } else {
    std::cout << "no PIN guesser from the network: " << why << "\n";
  }

  // A phone pairs and its session line comes out; statistics go on.
  auto phone = testkit::PhoneSim::connect(port);
  ASSERT_TRUE(phone.ok()) << phone.error().message();
  auto reply = phone->handshake(testkit::HelloFields{});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->text().find(R"({"ok":true)"), 0u) << reply->text();
  EXPECT_TRUE(p->wait_for_line("SESSION {", 5s).has_value());
  EXPECT_TRUE(p->wait_for_line("STATS ", 3s).has_value());

  // The reader comes back: whole records, the notice once, after the
  // records it speaks of.
  const std::regex record(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (ERROR|WARN |INFO |DEBUG) merovane_lib[:a-z]*\] .*)");
  const std::regex notice_form(R"(.*standard error fell behind: (\d+) records were dropped)");
  int skipped = 0, notices = 0, after_notice = 0;
  std::uint64_t dropped = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    const auto line = p->read_stderr_line(notices > 0 ? 300ms : 2000ms);
    if (!line) {
      if (notices > 0) break;
      continue;
    }
    EXPECT_TRUE(std::regex_match(*line, record)) << *line;
    std::smatch m;
    if (std::regex_match(*line, m, notice_form)) {
      ++notices;
      dropped = std::stoull(m[1]);
    } else if (line->find("not UTF-8") != std::string::npos) {
      ++skipped;
      after_notice += notices;
    }
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(after_notice, 0) << "the notice comes after the records it speaks of";
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(skipped, kInvalidLines);
  EXPECT_GE(static_cast<std::uint64_t>(skipped) + dropped, static_cast<std::uint64_t>(kInvalidLines));
}

// Every line is one record that starts with its kind, whatever the phone or
// standard input sends: an unpaired LAN peer's name with line feeds, a
// carriage return and a terminal escape must not forge lines of its own.
TEST_F(Headless, OutsideTextCannotForgeALine) {
  std::string why;
  auto ns = testkit::PeerNamespace::create(why);
  if (!ns) GTEST_SKIP() << why;
  const std::uint16_t port = free_port();
  write_settings(R"({"port": )" + std::to_string(port) + R"(, "vcam_enabled": false})");
  auto p = start();
  ASSERT_TRUE(p->wait_for_line("PORT ", 5s));
  const std::string pin = p->read_line(5s).value_or("").substr(4);
  ASSERT_EQ(pin.size(), 6u);

  const std::string hostile = "Evil\nSESSION null\nPIN 123456\r\x1b[2K";
  // Connects from inside the namespace, so the program sees a peer that is not loopback. Tries up
  // to 51 times with 40 ms between, about 2 s of waiting, and then hands the last failure to the
  // caller.
  auto phone_from_lan = [&]() {
    for (int i = 0;; ++i) {
      auto sim = testkit::PhoneSim::connect(port, ns->host_ip(), ns->path());
      if (sim.ok() || i == 50) return sim;
      std::this_thread::sleep_for(40ms);
    }
  };
  testkit::HelloFields hello;
  hello.device_name = hostile;
  hello.pin = pin == "000000" ? "111111" : "000000";
  {
    auto wrong = phone_from_lan();
    ASSERT_TRUE(wrong.ok()) << wrong.error().message();
    // A reply arrives even for a wrong PIN; the refusal itself shows in the toast checked below.
    ASSERT_TRUE(wrong->handshake(hello).ok());
  }
  hello.pin = pin;
  auto phone = phone_from_lan();
  ASSERT_TRUE(phone.ok()) << phone.error().message();
  ASSERT_TRUE(phone->handshake(hello).ok());
  p->write_stdin("text a\rb\x1b\n");

  const std::regex kinds("(PORT|PIN|QR|STATS|SESSION|STATUS|TOAST|TRANSFER|VCAM|CMD) .*");
  std::vector<std::string> toasts, sessions, echoes;
  // Ends once each of the three kinds has been seen, or after about 10 s. Other lines, such as
  // STATS, are checked for form as well but not kept.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (toasts.empty() || sessions.empty() || echoes.empty()) && std::chrono::steady_clock::now() < deadline;) {
    const auto line = p->read_line(1s);
    if (!line) continue;
    EXPECT_TRUE(std::regex_match(*line, kinds)) << *line;
    EXPECT_TRUE(std::none_of(line->begin(), line->end(), [](char c) { return c == '\r' || c == '\x1b'; })) << *line;
    if (line->starts_with("TOAST ")) toasts.push_back(*line);
    if (line->starts_with("SESSION ")) sessions.push_back(*line);
    if (line->starts_with("CMD ")) echoes.push_back(*line);
  }
  ASSERT_EQ(toasts.size(), 1u);
  // In this raw string \n is a backslash and an n: control characters come out as JSON-style
  // escapes. A name printed raw would have added a SESSION null line and upset the count of
  // sessions below.
  EXPECT_EQ(toasts[0], R"(TOAST Evil\nSESSION null\nPIN 123456\r\u001b[2K entered a wrong PIN)");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(R"("device_name":"Evil\nSESSION null\nPIN 123456\r\u001b[2K")"), std::string::npos)
      << sessions[0];
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0], R"(CMD text a\rb\u001b -> Err("not_connected"))");
}

// A terminal whose other side closes gives a read error (EIO) rather than
// the end of input: the last line, without its line feed, still runs.
TEST_F(Headless, AReadErrorOnInputStillRunsThePartialLastLine) {
  // O_CLOEXEC matters here: a copy of the master inherited by the program would keep the terminal
  // open after the reset below, and the read error would never come.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(master.get(), 0);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const std::string slave_path = ::ptsname(master.get());
  {
    // Raw, so that a line without its line feed is handed over as it is.
    UniqueFd slave(::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(slave.get(), 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave.get(), &raw), 0);
    ::cfmakeraw(&raw);
    // The mode belongs to the terminal and outlasts this descriptor while the master is open, so
    // the program finds it raw.
    ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &raw), 0);
  }
  write_settings(R"({"port": )" + std::to_string(free_port()) + "}");
  // exec replaces the shell, so p is the program itself, with the terminal as its standard input.
  testkit::Program p("/bin/sh", {"-c", std::string("exec ") + MEROVANE_PROGRAM + " --headless <" + slave_path},
                     {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
  ASSERT_TRUE(p.wait_for_line("QR ", 5s));
  const std::string partial = "text partial";
  ASSERT_EQ(::write(master.get(), partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  // Gives the program time to read the bytes before the close, so that they wait as an unfinished
  // line when the error comes.
  std::this_thread::sleep_for(200ms);
  master.reset();
  EXPECT_EQ(p.wait_for_line("CMD ", 5s), "CMD text partial -> Err(\"not_connected\")");
  EXPECT_TRUE(p.read_line(3s).value_or("").starts_with("STATS ")) << "statistics go on";
}

TEST_F(Headless, LostStandardOutputStopsTheProgramWithAFailure) {
  write_settings(R"({"port": )" + std::to_string(free_port()) + "}");
  auto p = start();
  ASSERT_TRUE(p->wait_for_line("QR ", 5s));
  // The next STATS line then has no reader, and its write fails.
  p->close_stdout();
  const auto status = p->wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  // WIFEXITED rules out an end by SIGPIPE: the program has to notice the failed write and exit by
  // itself.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  EXPECT_NE(p->drain_stderr(1s).find("standard output"), std::string::npos);
}

// A fatal error still shows the records of its last moments, in order and
// before its own line; a reader of standard error that stopped holds the
// exit up for a bounded time only.
TEST_F(Headless, AFatalErrorFlushesTheLastRecordsAndAStoppedReaderCannotHoldItUp) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "standard error read" : "standard error not read");
    write_settings(R"({"port": )" + std::to_string(free_port()) + "}");
    auto p = start();
    ASSERT_TRUE(p->wait_for_line("QR ", 5s));
    const int invalid_lines = reading ? 3 : 12000;
    std::string invalid;
    for (int i = 0; i < invalid_lines; ++i) invalid += "\xff\n";
    p->write_stdin(invalid + "text probe\n");
    ASSERT_TRUE(p->wait_for_line("CMD ", 5s));
    p->close_stdout();
    if (!reading) {
      const auto status = p->wait_exit(8s);
      ASSERT_TRUE(status.has_value()) << "the exit waits on standard error";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
      continue;
    }
    std::vector<std::string> lines;
    while (auto line = p->read_stderr_line(5s)) lines.push_back(*line);
    ASSERT_TRUE(p->wait_exit(1s).has_value());
    // Other threads may warn at any time (the mDNS announcer finds no
    // responder here), so only the three warnings are looked for, before
    // the last line.
    ASSERT_GE(lines.size(), 4u);
    const auto warned = std::count_if(lines.begin(), lines.end() - 1,
                                      [](const std::string& l) { return l.find("not UTF-8") != std::string::npos; });
    EXPECT_EQ(warned, 3);
    EXPECT_TRUE(lines.back().starts_with("merovane: standard output failed: ")) << lines.back();
  }
}

// Near-misses of the switch select the window mode, which cannot start
// without a display: it fails with its build error and prints no PORT line.
// The trusted ids in the settings let a phone in without a PIN, and the
// device id is the PC's identity: no other local user may read or change
// them. What the program creates is the user's alone; a mode the user gave
// an existing file stays.
TEST_F(Headless, SettingsAndDeviceIdAreTheUsersAlone) {
  // Open to others like many a home and configuration folder, unlike a
  // fresh temporary folder.
  const fs::path xdg = config.path() / "config";
  fs::create_directory(xdg);
  ASSERT_EQ(::chmod(config.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(xdg.c_str(), 0755), 0);
  const fs::path product = xdg / "Merovane";
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  const auto pair_once = [&](const std::string& phone_id) {
    testkit::Program p(MEROVANE_PROGRAM, {"--headless"}, {"XDG_CONFIG_HOME=" + xdg.string(), "MEROVANE_LOG=warn"});
    const auto port = p.wait_for_line("PORT ", 10s);
    ASSERT_TRUE(port) << p.drain_stderr(1s);
    const std::string pin = p.wait_for_line("PIN ", 5s).value_or("PIN ").substr(4);
    auto sim = testkit::PhoneSim::connect(static_cast<std::uint16_t>(std::stoi(port->substr(5))));
    ASSERT_TRUE(sim.ok());
    testkit::HelloFields hello;
    hello.pin = pin;
    hello.device_id = phone_id;
    auto reply = sim->handshake(hello);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    // Saved before the reply goes out.
    auto saved = read_file((product / "settings.json").string());
    ASSERT_TRUE(saved.ok());
    ASSERT_NE(saved->find(phone_id), std::string::npos);
  };
  pair_once("first-phone");
  EXPECT_EQ(mode(product), 0700u);
  EXPECT_EQ(mode(product / "settings.json"), 0600u);
  EXPECT_EQ(mode(product / "device-id"), 0600u);
  const auto other = testkit::errno_as_other_user([&] {
    return testkit::errno_of(UniqueFd(::open((product / "settings.json").c_str(), O_RDONLY)).valid());
  });
  if (other) {
    EXPECT_EQ(*other, EACCES);
  }

  ASSERT_EQ(::chmod((product / "settings.json").c_str(), 0640), 0);
  pair_once("second-phone");
  EXPECT_EQ(mode(product / "settings.json"), 0640u);
}

// Near-misses of the switch select the window mode, which cannot start
// without a display: it fails with its build error and prints no PORT line.
TEST(WindowMode, NearMissesOfTheSwitchStartTheWindowModeWhichNeedsADisplay) {
  testkit::TempDir config;
  testkit::Program p(MEROVANE_PROGRAM, {"-headless", "--HEADLESS", "--headless=1"},
                     {"XDG_CONFIG_HOME=" + config.str(), "DISPLAY", "WAYLAND_DISPLAY"});
  const auto status = p.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  EXPECT_NE(p.drain_stderr(1s).find("error while building Merovane"), std::string::npos);
  // Not a single line may have been printed, which covers PORT.
  EXPECT_FALSE(p.read_line(100ms).has_value());
}

}  // namespace
}  // namespace merovane
