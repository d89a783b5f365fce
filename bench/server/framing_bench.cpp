// Packets through write_packet/read_packet over a loopback TCP connection,
// beside the same bytes through plain send/recv, measured in the same run.
// Prints the framing's share of raw throughput for each payload size, the
// raw figure being the best of plain readers of several read sizes, medians
// of three runs each.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// Runs `send_one` in a loop on its own thread until the benchmark is done.
class Sender {
 public:
  template <typename F>
  explicit Sender(F send_one) : thread_([this, send_one]() mutable {
      while (!stop_.load(std::memory_order_relaxed) && send_one()) {
      }
    }) {}
  void finish(int fd) {
    stop_.store(true);
    ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::int64_t per_iteration(std::size_t payload) { return payload >= 1048576 ? 16 : 4096; }

// The same bytes through plain reads of `read_size` bytes at most per call,
// into one reused buffer: no framing, no copy, no allocation.
void BM_Raw(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const auto read_size = static_cast<std::size_t>(state.range(1));
  Link link;
  std::vector<std::uint8_t> chunk(payload, 0xA5);
  Sender sender([&] {
    std::size_t off = 0;
    while (off < chunk.size()) {
      const ssize_t n = ::send(link.client.get(), chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  });
  std::vector<std::uint8_t> buf(read_size);
  const std::int64_t count = per_iteration(payload);
  const std::size_t want = payload * static_cast<std::size_t>(count);
  for (auto _ : state) {
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(link.server.get(), buf.data(), std::min(buf.size(), want - got));
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += static_cast<std::size_t>(n);
    }
  }
  sender.finish(link.client.get());
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(payload));
}

void BM_Framing(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  Link link;
  Packet packet = Packet::make(PacketKind::VideoFrame, std::vector<std::uint8_t>(payload, 0xA5));
  UniqueFd write_fd(::fcntl(link.client.get(), F_DUPFD_CLOEXEC, 3));
  PacketWriter writer = connection_writer(std::move(write_fd));
  Sender sender([&] { return write_packet(writer, packet).ok(); });
  PacketReader reader(UniqueFd(::fcntl(link.server.get(), F_DUPFD_CLOEXEC, 3)));
  const std::int64_t count = per_iteration(payload);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < count; ++i) {
      auto p = read_packet(reader);
      if (!p.ok()) {
        state.SkipWithError("read_packet failed");
        break;
      }
      benchmark::DoNotOptimize(p->payload.data());
    }
  }
  sender.finish(link.client.get());
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(payload));
}

constexpr std::int64_t kPayloads[] = {1024, 1048576};
// The framing path reads into its 256 KiB buffer, and a payload at least as
// large straight into the packet, so its reads run up to the payload's size.
// The anchor is the best plain reader over those read sizes and one larger.
constexpr std::int64_t kRawReadSizes[] = {static_cast<std::int64_t>(kConnectionBufferSize), 1048576, 4194304};
constexpr int kRepetitions = 3;

void raw_args(benchmark::internal::Benchmark* b) {
  for (auto payload : kPayloads) {
    for (auto read_size : kRawReadSizes) b->Args({payload, read_size});
  }
}

BENCHMARK(BM_Raw)->Apply(raw_args)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Framing)->Arg(kPayloads[0])->Arg(kPayloads[1])->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The console report, then each payload's median framing rate as a share of
// the best median among the plain readers.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // "BM_Raw/1024/262144/min_time:0.500/repeats:3/real_time_median"
      const std::string name = r.run_name.function_name;
      const std::string args = r.run_name.args;
      const std::string payload = args.substr(0, args.find('/'));
      if (name == "BM_Framing") {
        framed_[payload] = it->second.value;
      } else if (it->second.value > raw_[payload].rate) {
        raw_[payload] = {it->second.value, args.substr(args.find('/') + 1)};
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto payload : kPayloads) {
      const std::string key = std::to_string(payload);
      const Raw& raw = raw_[key];
      if (raw.rate <= 0) continue;
      std::printf("payload %7s B: framing %8.1f MB/s, raw %8.1f MB/s (best reader: %s B per read), framing/raw %.1f %%\n",
                  key.c_str(), framed_[key] / 1e6, raw.rate / 1e6, raw.read_size.c_str(), 100.0 * framed_[key] / raw.rate);
    }
  }

 private:
  struct Raw {
    double rate = 0;
    std::string read_size;
  };
  std::map<std::string, Raw> raw_;
  std::map<std::string, double> framed_;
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
