// transfer_bench [MiB [FILES]] [--pc-cores=LIST] [--phone-cores=LIST] [--program=PATH]:
// sends a file of MiB mebibytes (default 1024) from the simulated phone to
// the program and back over loopback, and raw TCP streams of the same size
// in the same run; then a folder of FILES files of
// 4 KiB each (default 10000) both ways, beside GNU tar unpacking the same
// folder from a TCP socket and packing it into one. Prints the median of each
// over the rounds, phone to PC against raw TCP written into a file (the least
// a receiver of a file does), PC to phone against raw sends of the file's
// packets read from the file, the small files against tar, and the
// program's peak resident memory. 0 leaves a case out. --program measures
// another build of the program instead of this build's. Files live in
// /dev/shm when it exists, so the disk is not what is measured.
//
// The program and the anchors that stand in for it (the raw receivers and
// senders, tar) run on the PC cores, the simulated phone on the phone cores,
// so that a figure does not depend on where the scheduler happens to put
// them; LIST is in taskset's form ("9,10", "7-8"), "none" leaves that side
// unpinned. The environment's TRANSFER_BENCH_PC_CORES and
// TRANSFER_BENCH_PHONE_CORES give the same; by default the PC gets the last
// two cores this process may use and the phone the two before them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testkit/free_port.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/program_settings.h"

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

// ---- cores ----

constexpr auto kMaxCores = static_cast<std::size_t>(CPU_SETSIZE);

// A set of cores in taskset's list form; nullopt for "none".
std::optional<cpu_set_t> parse_cores(const std::string& list) {
  if (list == "none") return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(pos, end - pos);
    const std::size_t dash = part.find('-');
    try {
      const std::size_t first = std::stoul(part.substr(0, dash));
      const std::size_t last = dash == std::string::npos ? first : std::stoul(part.substr(dash + 1));
      if (last < first || last >= kMaxCores) throw std::out_of_range(part);
      for (std::size_t c = first; c <= last; ++c) CPU_SET(c, &set);
    } catch (const std::exception&) {
      die("not a list of cores: " + list);
    }
    pos = end + 1;
  }
  if (CPU_COUNT(&set) == 0) die("no cores in: " + list);
  return set;
}

std::string cores_text(const std::optional<cpu_set_t>& set) {
  if (!set) return "any";
  std::string out;
  for (std::size_t c = 0; c < kMaxCores; ++c) {
    if (CPU_ISSET(c, &*set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  }
  return out;
}

struct Cores {
  std::optional<cpu_set_t> pc, phone;
};

// The cores given, else the last two allowed ones for the PC and the two
// before them for the phone (none pinned with fewer than four).
Cores choose_cores(const std::string& pc, const std::string& phone) {
  std::vector<std::size_t> allowed;
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) == 0) {
    for (std::size_t c = 0; c < kMaxCores; ++c) {
      if (CPU_ISSET(c, &mine)) allowed.push_back(c);
    }
  }
  const auto last_two = [&](std::size_t skip) {
    const std::size_t n = allowed.size();
    return std::to_string(allowed[n - skip - 2]) + "," + std::to_string(allowed[n - skip - 1]);
  };
  const bool room = allowed.size() >= 4;
  return {parse_cores(!pc.empty() ? pc : room ? last_two(0) : "none"),
          parse_cores(!phone.empty() ? phone : room ? last_two(2) : "none")};
}

// Moves the calling thread (and whatever it starts from now on) to `set`.
void pin_to(const std::optional<cpu_set_t>& set) {
  if (set && ::sched_setaffinity(0, sizeof *set, &*set) != 0) die("cannot pin to cores " + cores_text(set));
}

Cores g_cores;

// A thread on the PC's cores for the anchors that stand in for the program.
template <typename F>
std::thread pc_thread(F&& body) {
  return std::thread([body = std::forward<F>(body)]() mutable {
    pin_to(g_cores.pc);
    body();
  });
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
  std::thread receiver = pc_thread([&] {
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

// The same packets as the program sends, each chunk read from `source` into
// one reused buffer and sent with its header in one call, on a socket set
// up as the program's are, read by the simulated phone: the most the
// phone's side can take in from a sender that reads a file, as the program
// does.
double raw_tcp_to_phone(std::uint64_t mib, const fs::path& source) {
  std::uint16_t port = 0;
  UniqueFd listener = loopback_listener(port);
  std::thread sender = pc_thread([&] {
    UniqueFd s(::accept(listener.get(), nullptr, nullptr));
    const int one = 1, sndbuf = 1048576;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) die("open " + source.string());
    auto header = testkit::sim_header(static_cast<std::uint8_t>(PacketKind::FileData), 0, kChunk, 0);
    std::vector<char> payload(kChunk);
    for (std::uint64_t i = 0; i < mib; ++i) {
      if (::read(file.get(), payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) die("read");
      iovec iov[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      for (std::size_t left = header.size() + payload.size(); left > 0;) {
        const ssize_t n = ::sendmsg(s.get(), &msg, MSG_NOSIGNAL);
        if (n <= 0) die("send");
        left -= static_cast<std::size_t>(n);
        for (auto sent = static_cast<std::size_t>(n); sent > 0 && msg.msg_iovlen > 0;) {
          const std::size_t step = std::min(sent, msg.msg_iov[0].iov_len);
          msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + step;
          msg.msg_iov[0].iov_len -= step;
          sent -= step;
          if (msg.msg_iov[0].iov_len == 0) {
            ++msg.msg_iov;
            --msg.msg_iovlen;
          }
        }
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

// ---- many small files ----

constexpr std::size_t kSmallFileSize = 4096;
const std::string kSmallFolder = "small";

std::string small_name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05zu.bin", i);
  return name;
}

// Starts `argv` on the PC's cores with standard input and output on the
// given descriptors (-1 leaves /dev/null there).
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (g_cores.pc) (void)::sched_setaffinity(0, sizeof *g_cores.pc, &*g_cores.pc);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) die("fork");
  return pid;
}

void wait_ok(pid_t pid, const char* what) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(std::string(what) + " failed");
  }
}

// A connected loopback pair: {the end that was connected, the accepted end}.
std::pair<UniqueFd, UniqueFd> socket_pair() {
  std::uint16_t port = 0;
  UniqueFd listener = loopback_listener(port);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server) die("accept");
  return {std::move(client), std::move(server)};
}

// Sends all of `bytes` on `fd`.
void send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) die("send");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// The phone's end of the stream of a batch the program sends: reads packets
// out of a large buffer until `files` FileEnd packets have arrived, so the
// phone's own reading costs next to nothing.
std::uint64_t read_batch(int fd, std::size_t files) {
  std::vector<std::uint8_t> buf(4 * kChunk + kPacketHeaderSize);
  std::size_t pos = 0, end = 0, ends = 0;
  std::uint64_t data = 0;
  while (ends < files) {
    if (end - pos >= kPacketHeaderSize) {
      const std::uint8_t* h = buf.data() + pos;
      const std::size_t length = (std::size_t{h[2]} << 24) | (std::size_t{h[3]} << 16) | (std::size_t{h[4]} << 8) | h[5];
      if (length > buf.size() - kPacketHeaderSize) die("packet too large for the reader");
      if (end - pos >= kPacketHeaderSize + length) {
        if (h[0] == static_cast<std::uint8_t>(PacketKind::FileData)) data += length;
        if (h[0] == static_cast<std::uint8_t>(PacketKind::FileEnd)) ++ends;
        pos += kPacketHeaderSize + length;
        continue;
      }
    }
    if (buf.size() - end < kChunk) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    const ssize_t n = ::recv(fd, buf.data() + end, buf.size() - end, 0);
    if (n <= 0) die("phone read");
    end += static_cast<std::size_t>(n);
  }
  return data;
}

// Everything the phone sends for a batch of `files` small files below the
// folder kSmallFolder, in one buffer.
std::vector<std::uint8_t> small_batch_stream(const std::string& batch, std::size_t files) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> content(kSmallFileSize);
  const auto add = [&](PacketKind kind, std::span<const std::uint8_t> payload) {
    const auto h = testkit::sim_header(static_cast<std::uint8_t>(kind), 0, static_cast<std::uint32_t>(payload.size()), 0);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
  };
  const auto add_json = [&](PacketKind kind, const json::Value& v) {
    const std::string text = json::to_string(v);
    add(kind, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  for (std::size_t i = 0; i < files; ++i) {
    const std::string id = batch + "-" + std::to_string(i);
    json::Value begin = json::Value::object();
    begin.set("id", id);
    begin.set("batch", batch);
    begin.set("path", kSmallFolder + "/" + small_name(i));
    begin.set("size", kSmallFileSize);
    begin.set("batch_name", kSmallFolder);
    begin.set("batch_files", files);
    begin.set("batch_bytes", files * kSmallFileSize);
    add_json(PacketKind::FileBegin, begin);
    std::memset(content.data(), static_cast<int>(i), content.size());
    add(PacketKind::FileData, content);
    json::Value end = json::Value::object();
    end.set("id", id);
    add_json(PacketKind::FileEnd, end);
  }
  return out;
}

// `tar -x` unpacking `archive` into `into` as it arrives over TCP; seconds
// from the first byte sent to tar's exit.
double tar_extract(const std::vector<std::uint8_t>& archive, const fs::path& into) {
  auto [phone, pc] = socket_pair();
  const auto start = Clock::now();
  const pid_t tar = spawn({"tar", "-x", "-f", "-", "-C", into.string()}, pc.get(), -1);
  pc.reset();
  send_all(phone.get(), archive);
  ::shutdown(phone.get(), SHUT_WR);
  wait_ok(tar, "tar -x");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `tar -c` packing the folder `name` below `from` into a TCP socket, read
// to its end by the phone; seconds from tar's start to the last byte read.
double tar_create(const fs::path& from, const std::string& name, std::uint64_t& bytes) {
  auto [phone, pc] = socket_pair();
  const auto start = Clock::now();
  const pid_t tar = spawn({"tar", "-c", "-f", "-", "-C", from.string(), name}, -1, pc.get());
  pc.reset();
  std::vector<std::uint8_t> buf(4 * kChunk);
  bytes = 0;
  for (;;) {
    const ssize_t n = ::recv(phone.get(), buf.data(), buf.size(), 0);
    if (n < 0) die("tar read");
    if (n == 0) break;
    bytes += static_cast<std::uint64_t>(n);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  wait_ok(tar, "tar -c");
  return s;
}

using testkit::free_port;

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

std::string fmt_ratio(double r) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", r);
  return text;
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
  std::vector<std::string> numbers;
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::string pc_cores = env("TRANSFER_BENCH_PC_CORES"), phone_cores = env("TRANSFER_BENCH_PHONE_CORES");
  std::string program_path = MEROVANE_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--pc-cores=")) {
      pc_cores = arg.substr(11);
    } else if (arg.starts_with("--phone-cores=")) {
      phone_cores = arg.substr(14);
    } else if (arg.starts_with("--program=")) {
      program_path = arg.substr(10);
    } else {
      numbers.push_back(arg);
    }
  }
  const std::uint64_t mib = numbers.size() > 0 ? std::stoull(numbers[0]) : 1024;
  const std::size_t small_files = numbers.size() > 1 ? std::stoull(numbers[1]) : 10000;
  g_cores = choose_cores(pc_cores, phone_cores);
  const std::uint64_t total = mib * kChunk;
  const fs::path scratch_root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path work = scratch_root / ("merovane-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "config" / "Merovane");
  fs::create_directories(work / "inbox");
  fs::create_directories(work / "tar-inbox");
  {
    std::ofstream out(work / "out.bin", std::ios::binary);
    std::vector<char> block(kChunk);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // The small files both ways: a folder to send and its tar archive, the
  // phone's packets of the same folder built once.
  const fs::path small_source = work / "outbox" / kSmallFolder;
  std::vector<std::uint8_t> small_archive;
  if (small_files > 0) {
    fs::create_directories(small_source);
    std::vector<char> content(kSmallFileSize);
    for (std::size_t i = 0; i < small_files; ++i) {
      std::memset(content.data(), static_cast<int>(i), content.size());
      std::ofstream(small_source / small_name(i), std::ios::binary)
          .write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    wait_ok(spawn({"tar", "-c", "-f", (work / "small.tar").string(), "-C", (work / "outbox").string(), kSmallFolder},
                  -1, -1),
            "tar -c");
    auto text = read_file((work / "small.tar").string());
    if (!text.ok()) die("reading the archive");
    small_archive.assign(text->begin(), text->end());
  }
  const std::uint16_t port = free_port();
  json::Value settings = testkit::program_settings(port);
  settings.set("receive_dir", (work / "inbox").string());
  settings.set("vcam_enabled", false);
  (void)testkit::write_program_settings(work / "config", settings);

  std::vector<double> raw, raw_file, raw_phone, in_rate, out_rate;
  std::vector<double> small_in, tar_in, small_out, tar_out;

  // The program's threads inherit the PC's cores; this thread and every
  // one it starts from here on are the phone's.
  pin_to(g_cores.pc);
  testkit::Program program(program_path, {"--headless"},
                           {"XDG_CONFIG_HOME=" + (work / "config").string(), "MEROVANE_LOG=warn"});
  pin_to(g_cores.phone);
  wait_line(program, [](const std::string& l) { return l.starts_with("PORT "); }, 10s);
  auto phone = testkit::PhoneSim::connect(port);
  if (!phone.ok()) die("connect");
  testkit::HelloFields hello;
  hello.purpose = "transfer";
  if (!phone->handshake(hello).ok()) die("handshake");
  wait_line(program, [](const std::string& l) { return l.find(R"("connected":true)") != std::string::npos; }, 10s);
  const auto wait_done = [&](const std::string& item_id) {
    const std::string key = "\"id\":\"" + item_id + "\"";
    wait_line(program, [&](const std::string& l) {
      return l.find(key) != std::string::npos && l.find(R"("state":"done")") != std::string::npos;
    }, 600s);
  };

  // The machine may be busy with other work: each figure is the median of
  // kRounds, all of them measured in turn within each round.
  constexpr int kRounds = 5;
  std::string chunk(kChunk, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  const auto header = testkit::sim_header(static_cast<std::uint8_t>(PacketKind::FileData), 0, kChunk, 0);
  const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  for (int round = 0; round < kRounds && mib > 0; ++round) {
    raw.push_back(raw_tcp(total));
    raw_file.push_back(raw_tcp(total, work / "raw.bin"));
    raw_phone.push_back(raw_tcp_to_phone(mib, work / "out.bin"));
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
    wait_done("in-bench-" + std::to_string(round));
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

  for (int round = 0; round < kRounds && small_files > 0; ++round) {
    // Phone to PC: from the first byte to the batch reported done. The
    // phone's stream leaves from a thread of its own while this one reads
    // the program's lines, as the program may wait for them to be read.
    const auto program_in = [&] {
      const std::string batch = "small-" + std::to_string(round);
      const std::vector<std::uint8_t> stream = small_batch_stream(batch, small_files);
      const auto start = Clock::now();
      std::thread phone_send([&] { send_all(phone->fd(), stream); });
      wait_done("in-" + batch);
      small_in.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      phone_send.join();
      if (fs::file_size(work / "inbox" / kSmallFolder / small_name(small_files - 1)) != kSmallFileSize) {
        die("received small file");
      }
      fs::remove_all(work / "inbox" / kSmallFolder);
    };
    const auto anchor_in = [&] {
      tar_in.push_back(tar_extract(small_archive, work / "tar-inbox"));
      if (fs::file_size(work / "tar-inbox" / kSmallFolder / small_name(small_files - 1)) != kSmallFileSize) {
        die("unpacked small file");
      }
      fs::remove_all(work / "tar-inbox" / kSmallFolder);
    };
    // PC to phone: from the command to the phone's last FileEnd.
    const auto program_out = [&] {
      const auto start = Clock::now();
      program.write_stdin("send " + small_source.string() + "\n");
      if (read_batch(phone->fd(), small_files) != small_files * kSmallFileSize) die("sent small files");
      small_out.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    };
    const auto anchor_out = [&] {
      std::uint64_t tar_bytes = 0;
      tar_out.push_back(tar_create(work / "outbox", kSmallFolder, tar_bytes));
      if (tar_bytes != small_archive.size()) die("tar -c size");
    };
    // Program and anchor take turns going first, so that neither always
    // finds the machine as the other left it.
    if (round % 2 == 0) {
      program_in();
      anchor_in();
      program_out();
      anchor_out();
    } else {
      anchor_in();
      program_in();
      anchor_out();
      program_out();
    }
  }

  const std::string rss = peak_rss(program.pid());
  (void)phone->send(PacketKind::Bye);

  if (mib > 0) {
    const double m_raw = median(raw), m_file = median(raw_file), m_phone = median(raw_phone);
    const double m_in = median(in_rate), m_out = median(out_rate);
    std::printf("payload            %llu MiB each way, files in %s, median of %d rounds\n",
                static_cast<unsigned long long>(mib), scratch_root.c_str(), kRounds);
    std::printf("raw TCP            %8.1f MB/s\n", m_raw);
    std::printf("raw TCP into file  %8.1f MB/s  (anchor of phone -> PC)\n", m_file);
    std::printf("phone -> PC        %8.1f MB/s  (%.0f %% of raw into file, %.0f %% of raw)\n", m_in,
                100.0 * m_in / m_file, 100.0 * m_in / m_raw);
    std::printf("raw TCP to phone   %8.1f MB/s  (anchor of PC -> phone: the same packets read "
                "from the file, each sent in one call, read by the simulated phone)\n",
                m_phone);
    std::printf("PC -> phone        %8.1f MB/s  (%.0f %% of raw to phone, %.0f %% of raw)\n", m_out,
                100.0 * m_out / m_phone, 100.0 * m_out / m_raw);
  }
  if (small_files > 0) {
    const double m_in = median(small_in), m_tar_in = median(tar_in);
    const double m_out = median(small_out), m_tar_out = median(tar_out);
    std::printf("small files        %zu x %zu B each way, median of %d rounds, each round's ratio in brackets\n",
                small_files, kSmallFileSize, kRounds);
    const auto rounds = [](const std::vector<double>& a, const std::vector<double>& b) {
      std::string out;
      for (std::size_t i = 0; i < a.size(); ++i) out += (i ? " " : "") + fmt_ratio(a[i] / b[i]);
      return out;
    };
    std::printf("tar -x from TCP    %8.3f s     (anchor of phone -> PC)\n", m_tar_in);
    std::printf("phone -> PC        %8.3f s     %.2fx tar -x  [%s]\n", m_in, m_in / m_tar_in,
                rounds(small_in, tar_in).c_str());
    std::printf("tar -c into TCP    %8.3f s     (anchor of PC -> phone)\n", m_tar_out);
    std::printf("PC -> phone        %8.3f s     %.2fx tar -c  [%s]\n", m_out, m_out / m_tar_out,
                rounds(small_out, tar_out).c_str());
  }
  std::printf("program peak RSS  %s\n", rss.c_str());
  std::printf("cores              program and anchors %s, simulated phone %s\n", cores_text(g_cores.pc).c_str(),
              cores_text(g_cores.phone).c_str());
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
