// transfer_bench [MiB]: sends a file of MiB mebibytes (default 1024) from the
// simulated phone to the program and back over loopback, and raw TCP streams
// of the same size in the same run. Prints the median MB/s of each over the
// rounds, phone to PC against raw TCP written into a file (the least a
// receiver of a file does), PC to phone against raw sends read by the
// simulated phone, and the program's peak resident memory. Files live in
// /dev/shm when it exists, so the disk is not what is measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"

namespace {

using namespace merovane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1048576;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "transfer_bench: %s\n", why.c_str());
  std::exit(1);
}

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

UniqueFd loopback_listener(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One socket to another in 1 MiB sends and receives; with `sink`, the
// receiver also writes what it gets to that new file, the least any
// single-threaded receiver of a file has to do.
double raw_tcp(std::uint64_t total, const fs::path& sink = {}) {
  std::uint16_t port = 0;
  UniqueFd listener = loopback_listener(port);
  std::thread receiver([&] {
    UniqueFd s(::accept(listener.get(), nullptr, nullptr));
    UniqueFd file;
    if (!sink.empty()) file = UniqueFd(::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<char> buf(kChunk);
    std::uint64_t got = 0;
    while (got < total) {
      const ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
      if (n <= 0) die("raw recv");
      if (file && ::write(file.get(), buf.data(), static_cast<std::size_t>(n)) != n) die("raw write");
      got += static_cast<std::uint64_t>(n);
    }
  });
  auto phone = testkit::PhoneSim::connect(port);
  if (!phone.ok()) die("raw connect");
  std::vector<char> buf(kChunk, 'r');
  const auto start = Clock::now();
  for (std::uint64_t sent = 0; sent < total;) {
    const ssize_t n = ::send(phone->fd(), buf.data(), std::min<std::uint64_t>(buf.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) die("raw send");
    sent += static_cast<std::uint64_t>(n);
  }
  receiver.join();
  return mb_per_s(total, Clock::now() - start);
}

// The same packets as the program sends, written by plain sends and read
// by the simulated phone: the most the phone's side can take in.
double raw_tcp_to_phone(std::uint64_t mib) {
  std::uint16_t port = 0;
  UniqueFd listener = loopback_listener(port);
  std::thread sender([&] {
    UniqueFd s(::accept(listener.get(), nullptr, nullptr));
    const auto header = testkit::sim_header(static_cast<std::uint8_t>(PacketKind::FileData), 0, kChunk, 0);
    std::vector<char> payload(kChunk, 'p');
    for (std::uint64_t i = 0; i < mib; ++i) {
      if (::send(s.get(), header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) die("send");
      for (std::size_t off = 0; off < payload.size();) {
        const ssize_t n = ::send(s.get(), payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n <= 0) die("send");
        off += static_cast<std::size_t>(n);
      }
    }
  });
  auto phone = testkit::PhoneSim::connect(port);
  if (!phone.ok()) die("connect");
  const auto start = Clock::now();
  std::uint64_t got = 0;
  for (std::uint64_t i = 0; i < mib; ++i) {
    auto p = phone->read(60s);
    if (!p.ok()) die("read");
    got += p->payload.size();
  }
  const double rate = mb_per_s(got, Clock::now() - start);
  sender.join();
  return rate;
}

std::uint16_t free_port() {
  std::uint16_t port = 0;
  (void)loopback_listener(port);
  return port;
}

std::string wait_line(testkit::Program& p, const std::function<bool(const std::string&)>& match,
                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    if (match(*line)) return *line;
  }
  die("no matching line from the program");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t total = mib * kChunk;
  const fs::path scratch_root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path work = scratch_root / ("merovane-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "config" / "Merovane");
  fs::create_directories(work / "inbox");
  {
    std::ofstream out(work / "out.bin", std::ios::binary);
    std::vector<char> block(kChunk);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::uint16_t port = free_port();
  json::Value settings = json::Value::object();
  settings.set("port", port);
  settings.set("receive_dir", (work / "inbox").string());
  settings.set("vcam_enabled", false);
  settings.set("mic_enabled", false);
  settings.set("speaker_enabled", false);
  (void)write_file((work / "config" / "Merovane" / "settings.json").string(), json::to_string(settings));

  std::vector<double> raw, raw_file, raw_phone, in_rate, out_rate;

  testkit::Program program(MEROVANE_PROGRAM, {"--headless"},
                           {"XDG_CONFIG_HOME=" + (work / "config").string(), "MEROVANE_LOG=warn"});
  wait_line(program, [](const std::string& l) { return l.starts_with("PORT "); }, 10s);
  auto phone = testkit::PhoneSim::connect(port);
  if (!phone.ok()) die("connect");
  testkit::HelloFields hello;
  hello.purpose = "transfer";
  if (!phone->handshake(hello).ok()) die("handshake");
  wait_line(program, [](const std::string& l) { return l.find(R"("connected":true)") != std::string::npos; }, 10s);

  // The machine may be busy with other work: each figure is the median of
  // kRounds, all five measured in turn within each round.
  constexpr int kRounds = 5;
  std::string chunk(kChunk, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  const auto header = testkit::sim_header(static_cast<std::uint8_t>(PacketKind::FileData), 0, kChunk, 0);
  const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  for (int round = 0; round < kRounds; ++round) {
    raw.push_back(raw_tcp(total));
    raw_file.push_back(raw_tcp(total, work / "raw.bin"));
    raw_phone.push_back(raw_tcp_to_phone(mib));
    fs::remove(work / "raw.bin");

    // Phone to PC: until the batch is reported done (the file renamed).
    json::Value begin = json::Value::object();
    begin.set("id", "f0");
    begin.set("batch", "bench-" + std::to_string(round));
    begin.set("path", "in.bin");
    begin.set("size", total);
    auto start = Clock::now();
    if (!phone->send_json(PacketKind::FileBegin, begin).ok()) die("send");
    // Header and payload apart, so the simulator adds no copy of its own.
    for (std::uint64_t i = 0; i < mib; ++i) {
      if (!phone->send_raw(header).ok() || !phone->send_raw(payload).ok()) die("send data");
    }
    if (!phone->send_json(PacketKind::FileEnd, begin).ok()) die("send end");
    const std::string item_id = R"("id":"in-bench-)" + std::to_string(round) + "\"";
    wait_line(program, [&](const std::string& l) {
      return l.find(item_id) != std::string::npos && l.find(R"("state":"done")") != std::string::npos;
    }, 600s);
    in_rate.push_back(mb_per_s(total, Clock::now() - start));
    if (fs::file_size(work / "inbox" / "in.bin") != total) die("received size");
    fs::remove(work / "inbox" / "in.bin");

    // PC to phone: from the command to the phone's last byte.
    start = Clock::now();
    program.write_stdin("send " + (work / "out.bin").string() + "\n");
    std::uint64_t got = 0;
    for (;;) {
      auto p = phone->read(60s);
      if (!p.ok()) die("read: " + p.error().message());
      if (p->is(PacketKind::FileData)) got += p->payload.size();
      if (p->is(PacketKind::FileEnd)) break;
    }
    out_rate.push_back(mb_per_s(got, Clock::now() - start));
    if (got != total) die("sent size");
  }
  const std::string rss = peak_rss(program.pid());
  (void)phone->send(PacketKind::Bye);

  const double m_raw = median(raw), m_file = median(raw_file), m_phone = median(raw_phone);
  const double m_in = median(in_rate), m_out = median(out_rate);
  std::printf("payload            %llu MiB each way, files in %s, median of %d rounds\n",
              static_cast<unsigned long long>(mib), scratch_root.c_str(), kRounds);
  std::printf("raw TCP            %8.1f MB/s\n", m_raw);
  std::printf("raw TCP into file  %8.1f MB/s  (anchor of phone -> PC)\n", m_file);
  std::printf("phone -> PC        %8.1f MB/s  (%.0f %% of raw into file, %.0f %% of raw)\n", m_in,
              100.0 * m_in / m_file, 100.0 * m_in / m_raw);
  std::printf("raw TCP to phone   %8.1f MB/s  (anchor of PC -> phone: plain sends of the same packets, read by the "
              "simulated phone)\n",
              m_phone);
  std::printf("PC -> phone        %8.1f MB/s  (%.0f %% of raw to phone, %.0f %% of raw)\n", m_out,
              100.0 * m_out / m_phone, 100.0 * m_out / m_raw);
  std::printf("program peak RSS  %s\n", rss.c_str());
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
