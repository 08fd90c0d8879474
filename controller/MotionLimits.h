#pragma once
// Fixed motion ranges of the Zorv7 arm: joint velocity and acceleration limit
// tables (joints 1 to 6; the last four entries are unused), the task limit
// ranges and the software range of the joints.

namespace TOLMZorv {

/// rad/s
constexpr double ZORV_BOUNDARY_JOINT_VEL_MIN[10] = {0.3141592653589793, 0.3141592653589793, 0.3141592653589793,
                                                    0.3490658503988659, 0.3490658503988659, 0.3490658503988659,
                                                    0, 0, 0, 0};
/// rad/s
constexpr double ZORV_BOUNDARY_JOINT_VEL_MAX[10] = {2.155481626212997,  2.155481626212997,  2.071705822117269,
                                                    2.5699973235616502, 2.5699973235616502, 2.5699973235616502,
                                                    0, 0, 0, 0};
/// rad/s²
constexpr double ZORV_BOUNDARY_JOINT_ACC_MIN[10] = {0.6283185307179586, 0.6283185307179586, 0.6283185307179586,
                                                    0.6981317007977318, 0.6981317007977318, 0.6981317007977318,
                                                    0, 0, 0, 0};
/// rad/s²
constexpr double ZORV_BOUNDARY_JOINT_ACC_MAX[10] = {4.310963252425994,  4.310963252425994,  4.143411644234538,
                                                    5.1399946471233005, 5.1399946471233005, 5.1399946471233005,
                                                    0, 0, 0, 0};

/// Task limit ranges: linear m/s and m/s², angular rad/s and rad/s².
constexpr double ZORV_TASK_VEL_MIN = 0.1;
constexpr double ZORV_TASK_VEL_MAX = 0.9;
constexpr double ZORV_TASK_ANG_VEL_MIN = 0.3490658503988659;
constexpr double ZORV_TASK_ANG_VEL_MAX = 2.0943951023931953;
constexpr double ZORV_TASK_ACC_MIN = 0.2;
constexpr double ZORV_TASK_ACC_MAX = 1.8;
constexpr double ZORV_TASK_ANG_ACC_MIN = 0.6981317007977318;
constexpr double ZORV_TASK_ANG_ACC_MAX = 4.1887902047863905;

/// Degrees per radian, as the joint-range checks use it.
constexpr double ZORV_DEG_PER_RAD = 57.29577951308232;
/// Software range of the joints (degrees): at or beyond it a joint needs recovery.
constexpr double ZORV_JOINT_RANGE_DEG[6] = {174.5, 174.5, 174.5, 174.5, 174.5, 214.5};

}  // namespace TOLMZorv
