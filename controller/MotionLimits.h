#pragma once
// Fixed motion ranges of the Zorv7 arm: joint velocity and acceleration limit
// tables (joints 1 to 6; the last four entries are unused), the task limit
// ranges; the software range of the joints and their torque limits come with
// the arm's model (foundation/model/Zorv7Limits.h).
#include "foundation/model/Zorv7Limits.h"

namespace TOLMZorv {

/// rad/s
constexpr double ZORV_BOUNDARY_JOINT_VEL_MIN[10] = {0.3141592653589793,
                                                    0.3141592653589793,
                                                    0.3141592653589793,
                                                    0.3490658503988659,
                                                    0.3490658503988659,
                                                    0.3490658503988659,
                                                    0,
                                                    0,
                                                    0,
                                                    0};
/// rad/s
constexpr double ZORV_BOUNDARY_JOINT_VEL_MAX[10] = {2.155481626212997,
                                                    2.155481626212997,
                                                    2.071705822117269,
                                                    2.5699973235616502,
                                                    2.5699973235616502,
                                                    2.5699973235616502,
                                                    0,
                                                    0,
                                                    0,
                                                    0};
/// rad/s²
constexpr double ZORV_BOUNDARY_JOINT_ACC_MIN[10] = {0.6283185307179586,
                                                    0.6283185307179586,
                                                    0.6283185307179586,
                                                    0.6981317007977318,
                                                    0.6981317007977318,
                                                    0.6981317007977318,
                                                    0,
                                                    0,
                                                    0,
                                                    0};
/// rad/s²
constexpr double ZORV_BOUNDARY_JOINT_ACC_MAX[10] = {4.310963252425994,
                                                    4.310963252425994,
                                                    4.143411644234538,
                                                    5.1399946471233005,
                                                    5.1399946471233005,
                                                    5.1399946471233005,
                                                    0,
                                                    0,
                                                    0,
                                                    0};

/// Task limit ranges: linear m/s and m/s², angular rad/s and rad/s².
constexpr double ZORV_TASK_VEL_MIN = 0.1;
constexpr double ZORV_TASK_VEL_MAX = 0.9;
constexpr double ZORV_TASK_ANG_VEL_MIN = 0.3490658503988659;
constexpr double ZORV_TASK_ANG_VEL_MAX = 2.0943951023931953;
constexpr double ZORV_TASK_ACC_MIN = 0.2;
constexpr double ZORV_TASK_ACC_MAX = 1.8;
constexpr double ZORV_TASK_ANG_ACC_MIN = 0.6981317007977318;
constexpr double ZORV_TASK_ANG_ACC_MAX = 4.1887902047863905;

/// Speed levels of the joint and task limits: 1 slowest to 9 fastest.
constexpr int ZORV_MIN_LEVEL = 1;
constexpr int ZORV_MAX_LEVEL = 9;
inline int clampMotionLevel(int level) {
  return level < ZORV_MIN_LEVEL ? ZORV_MIN_LEVEL : (level > ZORV_MAX_LEVEL ? ZORV_MAX_LEVEL : level);
}

/// Task limits of a velocity level and an acceleration level (each clamped to
/// 1 to 9): level 1 the minimum and level 9 the maximum of the task ranges.
struct TaskLimits {
  double linearVelocity;       ///< m/s
  double angularVelocity;      ///< rad/s
  double linearAcceleration;   ///< m/s²
  double angularAcceleration;  ///< rad/s²
};
inline TaskLimits taskLimitsOfLevels(int velocityLevel, int accelerationLevel) {
  const int v = clampMotionLevel(velocityLevel) - 1;
  const int a = clampMotionLevel(accelerationLevel) - 1;
  return {ZORV_TASK_VEL_MIN + 0.1 * v, ZORV_TASK_ANG_VEL_MIN + 0.21816615649929116 * v, ZORV_TASK_ACC_MIN + 0.2 * a,
          ZORV_TASK_ANG_ACC_MIN + 0.43633231299858233 * a};
}

/// Degrees per radian, as the joint-range checks use it.
constexpr double ZORV_DEG_PER_RAD = 57.29577951308232;

}  // namespace TOLMZorv
