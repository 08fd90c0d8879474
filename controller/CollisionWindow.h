#pragma once

// The smoothing window of the external-torque estimate. The control cycle's
// collision check compares the window mean with the collision thresholds, and
// the threshold tuner learns those thresholds from the same mean, so both use
// these two functions and nothing else.
//
// Per joint the window holds the 40 previous estimates (row 0 the newest).
// Each cycle the mean of the window is taken first, then the window advances
// by one row and row 0 takes this cycle's estimate.

#include <cstring>

namespace TOLMControl {
namespace CollisionWindow {

constexpr int kRows = 40;
constexpr int kJoints = 6;
constexpr double kWeight = 1.0 / kRows;  // 0.025

using History = double[kRows][kJoints];

/// Mean of the absolute values of joint j's window.
inline double mean(const History& history, int j) {
  double sum = 0.0;
  for (int r = 0; r < kRows; ++r) sum += history[r][j] < 0.0 ? -history[r][j] : history[r][j];
  return kWeight * sum;
}

/// Drops the oldest row, moves the others one place back and puts this
/// cycle's estimate (kJoints values) into row 0.
inline void advance(History& history, const double* estimate) {
  std::memmove(&history[1][0], &history[0][0], sizeof(double) * kJoints * (kRows - 1));
  for (int j = 0; j < kJoints; ++j) history[0][j] = estimate[j];
}

}  // namespace CollisionWindow
}  // namespace TOLMControl
