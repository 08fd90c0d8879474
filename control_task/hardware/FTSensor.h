#pragma once
// A six-axis force/torque sensor's decoding: six signed 16-bit counts (Fx, Fy,
// Fz, Tx, Ty, Tz) into forces (0.02 N per count) and moments (0.5 mN·m per
// count), and the command word sent back to the sensor's board with the
// command sequence of a bias reset (nothing starts it: the word stays 0).
//
// Threads: the real-time cycle alone; nothing here allocates.
#include <cstdint>

namespace TOLMTool {

class FTSensor {
 public:
  FTSensor();
  ~FTSensor();

  /// Decodes counts[0..5].
  void setFTValue(const int16_t* counts);
  /// Starts the command sequence at its bias-reset step.
  void resetBias();
  /// Advances the command sequence by one call.
  void update();

  int32_t command;    ///< command word for the sensor's board
  int32_t state;      ///< step of the command sequence (-1: not started)
  int32_t countdown;  ///< update calls left before the next command
  double value[6];    ///< Fx, Fy, Fz in N; Tx, Ty, Tz in N·m

  static constexpr double kNewtonPerCount = 0.02;
  static constexpr double kNewtonMetrePerCount = 0.0005;
};

}  // namespace TOLMTool
