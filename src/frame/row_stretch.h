#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace merovane {

// One row of sw samples made rw wide by nearest neighbour, as
// nearest_index_map gives the columns: the per-row body that scale_plane_into
// and the fused turn-and-scale share. Same width is a copy and half width a
// pack of even bytes; only other ratios need the column map, built once per
// plane, not per row.
class RowStretch {
 public:
  RowStretch() = default;
  RowStretch(std::size_t sw, std::size_t rw);

  // d[i] = s[map[i]] for i < rw; s holds sw bytes. No overlap.
  void make(const std::uint8_t* s, std::uint8_t* d) const;

 private:
  std::size_t sw_ = 0, rw_ = 0;
  std::vector<std::uint32_t> map_;
  std::vector<std::uint8_t> plan_;
};

}  // namespace merovane
