#include "transfer/made_folders.h"

#include <functional>

namespace merovane {

namespace {

constexpr std::size_t kFilterBits = 65536;

// The filter's two bits for a path.
std::pair<std::size_t, std::size_t> bits_of(const std::string& path) {
  const std::uint64_t h = std::hash<std::string>{}(path);
  return {h % kFilterBits, ((h >> 32) ^ (h * 0x9E3779B97F4A7C15ull)) % kFilterBits};
}

bool bit(const std::vector<std::uint64_t>& words, std::size_t i) { return (words[i / 64] >> (i % 64)) & 1u; }

}  // namespace

void MadeFolders::made(const std::string& folder) { folders_.insert(folder); }

bool MadeFolders::surely_free(const std::string& folder, const std::string& path) const {
  if (!folders_.contains(folder)) return false;
  if (used_.empty()) return true;
  const auto [a, b] = bits_of(path);
  return !bit(used_, a) || !bit(used_, b);
}

void MadeFolders::use(const std::string& path) {
  if (used_.empty()) used_.resize(kFilterBits / 64);
  const auto [a, b] = bits_of(path);
  used_[a / 64] |= std::uint64_t{1} << (a % 64);
  used_[b / 64] |= std::uint64_t{1} << (b % 64);
}

}  // namespace merovane
