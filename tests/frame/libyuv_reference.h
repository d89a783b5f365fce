/*
 * Wraps libyuv's I420 rotate and mirror so that they take and return whole frames, giving the
 * rotation tests a result computed by other code.
 */
#pragma once

#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>

#include "frame/frame.h"

namespace merovane::testing {

// libyuv takes strides and sizes as int, so the value must fit in one.
inline int stride(std::size_t n) { return static_cast<int>(n); }

// libyuv's turn of a whole frame, as an independent reference.
inline Frame libyuv_rotate(const Frame& src, libyuv::RotationMode mode) {
  // Only quarter turns swap the sides, and the output must have its final shape before libyuv
  // writes into it.
  const bool quarter = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
  Frame out = make_frame(quarter ? src.height : src.width, quarter ? src.width : src.height);
  // The width and height at the end are those of the source, not of the turned picture; only the
  // output strides follow the new shape.
  libyuv::I420Rotate(src.y().data(), stride(src.width), src.u().data(), stride(src.width / 2),
                     src.v().data(), stride(src.width / 2), out.y().data(), stride(out.width),
                     out.u().data(), stride(out.width / 2), out.v().data(), stride(out.width / 2),
                     stride(src.width), stride(src.height), mode);
  return out;
}

inline Frame libyuv_mirror(const Frame& src) {
  Frame out = make_frame(src.width, src.height);
  libyuv::I420Mirror(src.y().data(), stride(src.width), src.u().data(), stride(src.width / 2),
                     src.v().data(), stride(src.width / 2), out.y().data(), stride(out.width),
                     out.u().data(), stride(out.width / 2), out.v().data(), stride(out.width / 2),
                     stride(src.width), stride(src.height));
  return out;
}

}  // namespace merovane::testing
