#pragma once
// Bounds of the drive data the start-up reads: the torque values of
// "TorqueConstantZorv7.xml" and the zero positions of "ZeroPosZorv7.xml" or
// of the end-tool board. Each scales or shifts everything a joint does: the
// torque value is the divisor of the joint's torque scale g = c / value (drive
// units per joint N·m), the zero position is subtracted from every position
// the drive reports. A value outside its bound is a slipped decimal point, a
// unit mix-up or a damaged file, never a calibration: the file (or the
// board's data) is refused whole, the refusal line names it and the value,
// and the drives are not switched on (the start-up reports why). The readers
// that hold these bounds are in IdentityFiles.h.
//
// What is not read from any file is the arm as built, in the control task's
// joint table (ZorvControlTaskConfig.h): the signs, gear ratios, encoder
// counts per motor turn and the motors' rated torque constants.
//
// The bounds, stated here only:
//
//   torque value   within a factor of 1.15 of the drive's rated value
//                  c·gear·kt/1000 (c the joint's torque-scale numerator, kt
//                  the motor's rated torque constant): 0.005664 on joints 1
//                  and 2, 0.011136 on joint 3, 0.007488 on joints 4 to 6.
//                  That value makes g the drive's per-mille units of rated
//                  torque per joint N·m. The file holds the drive's own
//                  calibration, which differs from the rated value by the
//                  motor's tolerance: a servo motor's torque constant is
//                  given to within 10 % of its rating, and the bound leaves
//                  room for the measurement. No drive of this kind lies
//                  further out: a value beyond is a slip, and it would turn
//                  every torque of the joint by its factor. 100 times too
//                  large, the staged servo-on let the arm fall (joint 2 17°
//                  at up to 182°/s); 100 times too small, it jerked the arm
//                  and moves ended off target. The bound cannot make a
//                  calibration right, only refuse what is none: on the
//                  simulated arm a file off its drives by 2 % on every joint
//                  let the arm sag 0.008° at servo-on and end a 3° move
//                  within 0.08° (a tenth of a second after its end), by 5 %
//                  0.17° and 0.19°, by 10 % 0.49° and 0.38°, by 25 % 1.35°
//                  (at 12°/s) and 0.88°.
//   zero position  within the joint's travel in encoder counts,
//                  |zero| ≤ gear·65536/2π · position limit (3,854,791 counts
//                  on joints 1 to 3, 3,217,635 on joints 4 and 5, 3,953,095
//                  on joint 6): a drive's encoder counts from where it was
//                  set to 0 with the arm assembled, a pose inside the joint's
//                  travel, so the joint's zero angle lies within one travel of
//                  that count. A zero position beyond it puts the joint by
//                  more than its whole range off, the arm's model in another
//                  pose than the arm. (A zero position too small by a factor
//                  stays inside the bound: 0 is a sound calibration too, and
//                  no bound on the count alone tells the two apart.)
#include <cstdint>

#include "foundation/model/RobotSpecBounds.h"

namespace TOLMZorv {
namespace DriveBounds {

using Reason = BoundReason;

/// The factor within which a torque value lies around its rated value.
constexpr double kTorqueValueFactor = 1.15;

/// The rated torque value of joint `joint` (0..5): c·gear·kt/1000.
double ratedTorqueValue(int joint);
/// The largest zero position (counts, either sign) of joint `joint` (0..5).
int64_t zeroPositionLimit(int joint);

/// The torque value of joint `joint` (0..5) from the torque-constant file.
Reason checkTorqueValue(int joint, double value);
/// The zero position (encoder counts) of joint `joint` (0..5), from the
/// zero-position file or the end-tool board.
Reason checkZeroPosition(int joint, int64_t counts);

}  // namespace DriveBounds
}  // namespace TOLMZorv
