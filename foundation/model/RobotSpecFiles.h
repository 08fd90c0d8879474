#pragma once
// The robot-spec files of the arm's model: "HomePosZorv7.xml",
// "ToolPropertiesZorv7.xml", "MountAnglesZorv7.xml", "JointFrictionZorv7.xml"
// and "DriveInertiaZorv7.xml", one reader each, and each reader holds the bounds
// of RobotSpecBounds.h. Everything built from these files reads them here and
// nowhere else: the arm model (and so the controller's live and scratch
// models, the simulated arm and the streaming task's model), the controller's
// friction and drive models and the controller's file operations. A file holding a value
// outside its bounds, or one that is not a number, is refused whole: the
// record is left as it was (at construction the shipped values) and the
// reason names the file, the row and the value. A missing file changes
// nothing. Rows whose index lies outside the table are ignored; for the tool
// and the mount angles the last row wins.
//
// Layouts (written by the controller, controller/ControllerParameterFiles.h;
// the friction and drive files by whoever measured the arm, for the simulated arm by its
// home preparation, simulation/simrobot):
//   <HomePosition> <homepos index="0..5" value="degrees"/> ... </HomePosition>
//   <ToolProperties> <properties weight="kg" xcom="m" ycom="m" zcom="m"> ...
//   <MountAngles> <angles yRot="degrees" zRot="degrees"> ... </MountAngles>
//   <JointFriction> <friction index="0..5" coulomb="N·m" viscous="N·m·s/rad"/>
//                   ... </JointFriction>
//   <DriveInertia> <drive index="0..5" inertia="kg·m²"/> ... </DriveInertia>
//
// Threads: any thread except the real-time cycle (file work); nothing shared.
#include <array>
#include <cmath>
#include <string>

#include "foundation/model/RobotSpecBounds.h"
#include "platform/ParameterFileRows.h"

namespace TOLMZorv {

using TOLMPlatform::ParameterFileLoad;

/// Home joint position, rad (the file keeps degrees).
struct HomePosition {
  std::array<double, 6> jointRad{};
  bool isFinite() const {
    for (double v : jointRad)
      if (!std::isfinite(v)) return false;
    return true;
  }
};

/// Tool mass and its centre of mass: a point mass, given from the last
/// link's own centre of mass in the last link's axes.
struct ToolProperties {
  double weight = 0.0;          // kg
  std::array<double, 3> com{};  // x, y, z, m
  bool isFinite() const {
    return std::isfinite(weight) && std::isfinite(com[0]) && std::isfinite(com[1]) && std::isfinite(com[2]);
  }
};

/// Tilt of the surface the arm stands on, degrees.
struct MountAngles {
  double yRot = 0.0;  // degrees
  double zRot = 0.0;  // degrees
  bool isFinite() const { return std::isfinite(yRot) && std::isfinite(zRot); }
};

/// The friction in the arm's joints, at the joint (after the gear): the
/// arm's own, measured per arm (it changes with temperature and wear). As
/// shipped, the arm as built: the simulated arm's joints have it
/// (simulation/armsim's standard friction).
struct JointFrictionTable {
  std::array<double, 6> coulomb{0.2, 0.2, 0.2, 0.1, 0.1, 0.1};  // N·m, also a joint's breakaway torque
  std::array<double, 6> viscous{0.2, 0.2, 0.2, 0.1, 0.1, 0.1};  // N·m per rad/s
  bool isFinite() const {
    for (int i = 0; i < 6; ++i)
      if (!std::isfinite(coulomb[i]) || !std::isfinite(viscous[i])) return false;
    return true;
  }
};

/// The inertia each joint's drive adds to it, at the joint (motor rotor,
/// brake and gear input, reflected by the gear ratio squared): the arm's own
/// data. As shipped, the drives as built (RobotSpecBounds::kDriveInertia);
/// the simulated arm's drives have it (simulation/armsim).
struct DriveInertiaTable {
  std::array<double, 6> inertia{RobotSpecBounds::kDriveInertia[0], RobotSpecBounds::kDriveInertia[1],
                                RobotSpecBounds::kDriveInertia[2], RobotSpecBounds::kDriveInertia[3],
                                RobotSpecBounds::kDriveInertia[4], RobotSpecBounds::kDriveInertia[5]};  // kg·m²
  bool isFinite() const {
    for (double v : inertia)
      if (!std::isfinite(v)) return false;
    return true;
  }
};

namespace RobotSpecFiles {

constexpr const char* kHomePositionFile = "HomePosZorv7.xml";
constexpr const char* kToolPropertiesFile = "ToolPropertiesZorv7.xml";
constexpr const char* kMountAnglesFile = "MountAnglesZorv7.xml";
constexpr const char* kJointFrictionFile = "JointFrictionZorv7.xml";
constexpr const char* kDriveInertiaFile = "DriveInertiaZorv7.xml";

/// The file `name` in the robot-spec folder of the settings.
std::string path(const char* name);

/// Home file (degrees) over `home` (rad); an index that is not a whole
/// number refuses the file.
ParameterFileLoad readHomePosition(const std::string& path, HomePosition& home);
/// Tool file over `tool`.
ParameterFileLoad readToolProperties(const std::string& path, ToolProperties& tool);
/// Mount-angle file over `angles`, read with `reader` when given.
ParameterFileLoad readMountAngles(const std::string& path, MountAngles& angles, CMarkup* reader = nullptr);
/// Friction file over `friction`: a joint without a row keeps its values; an
/// index that is not a whole number refuses the file.
ParameterFileLoad readJointFriction(const std::string& path, JointFrictionTable& friction);
/// Drive-inertia file over `drives`, the same way.
ParameterFileLoad readDriveInertia(const std::string& path, DriveInertiaTable& drives);

}  // namespace RobotSpecFiles
}  // namespace TOLMZorv
