#pragma once
// A reference-frame request as the caller gave it (a program or the pendant
// keeps it to restore the frame later): the kind, the three teaching points
// and the frame as x, y, z (m), u, v, w (rad).
#include <cstdint>

namespace TOLMMotion {
namespace Config {

struct ReferenceFrameRaw {
  int32_t type = 0;                                         ///< 0 base, 1 direct, 2 planar, 3 circular
  double points[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  ///< m, base coordinates
  double frame[6] = {0, 0, 0, 0, 0, 0};                     ///< x, y, z (m), u, v, w (rad)

  ReferenceFrameRaw() = default;
  /// Keeps the given arrays (a missing one reads as zeros) for a type other
  /// than 0 when at least one array is given; otherwise everything is zero.
  ReferenceFrameRaw(int32_t type_, const double (*points_)[3], const double* frame_) {
    if (type_ == 0 || (points_ == nullptr && frame_ == nullptr)) return;
    type = type_;
    if (points_ != nullptr)
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) points[r][c] = points_[r][c];
    if (frame_ != nullptr)
      for (int i = 0; i < 6; ++i) frame[i] = frame_[i];
  }
};

}  // namespace Config
}  // namespace TOLMMotion
