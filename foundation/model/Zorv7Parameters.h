#pragma once
// The numbers of the Zorv7 arm: joint frames, link mass properties, flange
// offset and default home position. Every number of the model lives here, so a
// model built with other constants is a parameter set, not a second model.
#include <array>

namespace TOLMZorv {

struct Zorv7Parameters {
  /// Fixed pose of a joint frame in its parent body's frame: rotation (rows)
  /// and displacement (m). Each joint turns about its frame's z axis.
  struct JointFrame {
    std::array<double, 9> R;
    std::array<double, 3> p;
  };
  /// Mass properties of one link in the base frame at the zero configuration:
  /// mass (kg), centre of mass (m), rotational inertia about the centre of mass
  /// in base axes (kg·m²).
  struct MassRow {
    double mass;
    std::array<double, 3> com;
    double Ixx, Iyy, Izz, Ixy, Iyz, Ixz;
  };

  /// Joints 1 to 6.
  std::array<JointFrame, 6> jointFrames;
  /// Bodies 0 (base) to 6; row 6 without the tool, a point mass at the tool's
  /// centre of mass (from row 6's centre, body 6's axes) combined with it.
  std::array<MassRow, 7> links;
  /// Flange centre along body 6's z axis, m: the default TCP.
  double flangeOffset;
  /// Home joint position when the home-position file gives none, degrees.
  std::array<double, 6> defaultHomeDeg;

  /// The arm as the control task drives it.
  static const Zorv7Parameters& controlBox();
  /// The variant of the simulation and graphics streaming task (joints 3, 5
  /// and 6 and the centre of mass of link 1 differ).
  static const Zorv7Parameters& streaming();
};

}  // namespace TOLMZorv
