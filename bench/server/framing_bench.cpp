// Packets through write_packet/read_packet over a loopback TCP connection,
// beside the same bytes read by plain reads, from one sender in the same
// run, the readers taking turns on its stream. Prints the framing's share of
// raw throughput for each payload size, the raw figure being the best of
// plain readers of several read sizes, medians of five runs each.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "server/listener.h"
#include "wire/packet_io.h"

namespace merovane {
namespace {

void tune(int fd) {
  const int one = 1, rcv = 4194304, snd = 1048576;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
}

// A connected loopback pair with the connection's socket options.
struct Link {
  UniqueFd client, server;
  Link() {
    auto listener = bind_listener(0);
    const std::uint16_t port = *local_port(listener->get());
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    server.reset(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    tune(client.get());
    tune(server.get());
  }
};

// Writes `packet` with write_packet in a loop on its own thread until the
// benchmark is done: the one sender that every reader below reads from.
class Sender {
 public:
  Sender(int fd, const Packet& packet)
      : writer_(connection_writer(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)))), thread_([this, &packet] {
          while (!stop_.load(std::memory_order_relaxed) && write_packet(writer_, packet).ok()) {
          }
        }) {}
  void finish(int fd) {
    stop_.store(true);
    ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  PacketWriter writer_;
  std::thread thread_;
};

std::int64_t per_iteration(std::size_t payload) { return payload >= 1048576 ? 16 : 4096; }

constexpr std::int64_t kPayloads[] = {1024, 1048576};
// The framing path reads into its 256 KiB buffer, and a payload at least as
// large straight into the packet, so its reads run up to the payload's size.
// The anchor is the best plain reader over those read sizes and one larger.
constexpr std::size_t kRawReadSizes[] = {kConnectionBufferSize, 1048576, 4194304};
constexpr int kRepetitions = 5;

using Clock = std::chrono::steady_clock;

// The bytes of `want` whole packets through plain reads of `read_size` bytes
// at most per call, into one reused buffer: no framing, no copy, no
// allocation. What the framing reader had buffered is taken first, so both
// readers stay on packet boundaries of the one stream.
bool read_raw(PacketReader& reader, std::vector<std::uint8_t>& buf, std::size_t want) {
  const std::size_t buffered = std::min(want, reader.buffered());
  reader.consume(buffered);
  for (std::size_t got = buffered; got < want;) {
    const ssize_t n = ::read(reader.fd(), buf.data(), std::min(buf.size(), want - got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_framed(PacketReader& reader, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    auto p = read_packet(reader);
    if (!p.ok()) return false;
    benchmark::DoNotOptimize(p->payload.data());
  }
  return true;
}

// One sender, and in each iteration the plain readers of every read size and
// the framing reader in turn over the same stream, so that a change in the
// sender's or the machine's pace falls on all of them alike. Each reader's
// rate is a counter; the ratio is framing over the best plain reader.
void BM_SharedSender(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  Link link;
  const Packet packet = Packet::make(PacketKind::VideoFrame, std::vector<std::uint8_t>(payload, 0xA5));
  Sender sender(link.client.get(), packet);
  PacketReader reader(UniqueFd(::fcntl(link.server.get(), F_DUPFD_CLOEXEC, 3)));
  const std::int64_t count = per_iteration(payload);
  const std::size_t bytes = static_cast<std::size_t>(count) * (kPacketHeaderSize + payload);
  std::vector<std::vector<std::uint8_t>> bufs;
  for (const std::size_t size : kRawReadSizes) bufs.emplace_back(size);
  Clock::duration raw_time[std::size(kRawReadSizes)] = {};
  Clock::duration framed_time{};
  for (auto _ : state) {
    for (std::size_t r = 0; r < std::size(kRawReadSizes); ++r) {
      const auto start = Clock::now();
      if (!read_raw(reader, bufs[r], bytes)) state.SkipWithError("read failed");
      raw_time[r] += Clock::now() - start;
    }
    const auto start = Clock::now();
    if (!read_framed(reader, count)) state.SkipWithError("read_packet failed");
    framed_time += Clock::now() - start;
  }
  sender.finish(link.client.get());
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  const auto rate = [&](Clock::duration d) { return total / std::chrono::duration<double>(d).count(); };
  double best = 0;
  for (std::size_t r = 0; r < std::size(kRawReadSizes); ++r) {
    const double raw = rate(raw_time[r]);
    state.counters["raw_" + std::to_string(kRawReadSizes[r]) + "_Bps"] = raw;
    best = std::max(best, raw);
  }
  state.counters["framing_Bps"] = rate(framed_time);
  state.counters["framing_per_raw"] = rate(framed_time) / best;
}

BENCHMARK(BM_SharedSender)->Arg(kPayloads[0])->Arg(kPayloads[1])->UseRealTime()->MinTime(1.0)
    ->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// The console report, then each payload's median framing rate against the
// median of the best plain reader.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      // "BM_SharedSender/1024/min_time:1.000/repeats:5/real_time_median"
      const std::string args = r.run_name.args;
      Figures& f = figures_[args.substr(0, args.find('/'))];
      for (const auto& [name, counter] : r.counters) {
        if (name == "framing_Bps") f.framed = counter.value;
        if (name == "framing_per_raw") f.ratio = counter.value;
        if (name.starts_with("raw_") && counter.value > f.raw) {
          f.raw = counter.value;
          f.read_size = name.substr(4, name.size() - 8);
        }
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto payload : kPayloads) {
      const std::string key = std::to_string(payload);
      const Figures& f = figures_[key];
      if (f.raw <= 0) continue;
      std::printf("payload %7s B, one sender: framing %8.1f MB/s, raw %8.1f MB/s (best reader: %s B per read), "
                  "framing/raw %.1f %% (median of the runs' own ratios %.1f %%)\n",
                  key.c_str(), f.framed / 1e6, f.raw / 1e6, f.read_size.c_str(), 100.0 * f.framed / f.raw,
                  100.0 * f.ratio);
    }
  }

 private:
  struct Figures {
    double framed = 0, raw = 0, ratio = 0;
    std::string read_size;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace
}  // namespace merovane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  merovane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
