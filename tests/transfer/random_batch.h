#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "wire/packet.h"

namespace merovane::testing_transfer {

inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// One incoming batch of 1 to 3 files ("d{round}/f{n}", up to 300 kB each,
// FileBegin, two FileData, FileEnd apiece) that the phone stops sending at
// a random packet: `packets` is what it sends before it disconnects.
struct RandomBatch {
  std::string batch;
  std::vector<std::pair<PacketKind, std::string>> packets;
  bool all_sent = true;              // every packet of the batch went out
  std::vector<std::string> bodies;   // the files sent whole, in order
  bool nothing_sent() const { return packets.empty(); }

  RandomBatch(std::mt19937& rng, int round) : batch("r" + std::to_string(round)) {
    const int files = 1 + static_cast<int>(rng() % 3);
    const std::size_t cut = rng() % (static_cast<std::size_t>(files) * 4 + 2);
    for (int f = 0; f < files && all_sent; ++f) {
      const std::string body = pattern(rng() % 300000, static_cast<unsigned>(round * 7 + f));
      json::Value begin = json::Value::object();
      begin.set("id", std::to_string(f));
      begin.set("batch", batch);
      begin.set("path", "d" + std::to_string(round) + "/f" + std::to_string(f));
      begin.set("size", static_cast<std::uint64_t>(body.size()));
      begin.set("batch_files", files);
      const std::pair<PacketKind, std::string> seq[] = {
          {PacketKind::FileBegin, json::to_string(begin)},
          {PacketKind::FileData, body.substr(0, body.size() / 2)},
          {PacketKind::FileData, body.substr(body.size() / 2)},
          {PacketKind::FileEnd, R"({"id":")" + std::to_string(f) + R"("})"}};
      for (const auto& p : seq) {
        if (packets.size() == cut) {
          all_sent = false;
          break;
        }
        packets.push_back(p);
      }
      if (all_sent) bodies.push_back(body);
    }
  }
};

}  // namespace merovane::testing_transfer
