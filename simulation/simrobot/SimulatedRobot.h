#pragma once
// The simulated robot: the one description from which the simulated drives
// take their signs, gears, encoder resolution, zero positions and torque
// scales, and from which the robot-spec files that the control task reads
// ("SerialNumberZorv7.xml", "ZeroPosZorv7.xml", "TorqueConstantZorv7.xml") and
// the answers of the stand-in tools (the boards' firmware texts, the end-tool
// data) are generated. A simulated drive and the control task therefore agree
// on every conversion unless a test makes them disagree on purpose. Beside
// them go the arm's friction file ("JointFrictionZorv7.xml") and drive file
// ("DriveInertiaZorv7.xml") with the simulated arm's joint friction and
// drives' inertia, the shipped values, from which the controller's friction
// and drive models are built.
//
// Text form (one item per line, blanks between fields, lines starting with '#'
// are comments;
// items not given keep the standard robot's values):
//   serial <text>                      robot serial number (rest of the line)
//   firmware <position 0-7> [<text>]   0x100A text of a board (none: no answer)
//   joint <1-6> <position sign> <torque sign> <gear ratio> <counts per rev>
//         <zero position> <motor torque constant N·m/A> <torque-scale numerator>
//         <torque-file value> <power> <revision letter>
//   endtool <status>                   first line the end-tool reader prints
//   endtool-serial <text>              its serial line (default: serial)
//   endtool-zero <z1> ... <z6>         its zero positions (default: the joints')
//   initial <q1> ... <q6>              joint angles at power-on, rad
//   monitor <1-6> <0x609A> <0x60B1> <0x607C>   the drive's monitor values
#include <array>
#include <cstdint>
#include <string>

namespace ZorvSimulation {

/// One joint's drive as it is built into the arm.
struct SimulatedJoint {
  int positionSign = 1;  ///< encoder direction relative to the joint
  int torqueSign = 1;    ///< torque direction relative to the joint
  int gearRatio = 1;
  int countsPerRevolution = 65536;    ///< encoder counts per motor revolution
  int32_t zeroPosition = 0;           ///< encoder count at the joint's zero angle
  double motorTorqueConstant = 1.0;   ///< N·m per ampere
  double torqueScaleNumerator = 1.0;  ///< the control task's numerator c of g = c / value
  double torqueFileValue = 1.0;       ///< "value" of the joint in "TorqueConstantZorv7.xml"
  int power = 0;                      ///< "power" in that file
  char revision = 'C';                ///< drive hardware revision ("rev")

  /// Encoder counts per joint radian, with the control task's 2π.
  double countsPerRad() const { return positionSign * gearRatio * double(countsPerRevolution) / 6.28318530718; }
  /// The count the drive reports at the arm's joint angle (rad), kept in 32
  /// bits as the drive's counter wraps.
  int32_t encoderCount(double plantRad) const;
  /// The arm's joint angle (rad) at an encoder count.
  double plantAngle(double counts) const { return (counts - zeroPosition) / countsPerRad(); }
  /// Drive torque units per joint N·m (the control task's g of the joint).
  double torqueScale() const { return torqueScaleNumerator / torqueFileValue; }
};

struct SimulatedRobot {
  std::array<SimulatedJoint, 6> joints;
  /// 0x100A firmware text by bus position (0 IO module, 1-6 drives, 7 end-tool
  /// board); an empty text makes the tool print nothing.
  std::array<std::string, 8> firmware;
  std::string serialNumber;
  int endToolStatus = 1;
  /// The end-tool board's own serial and zero positions ("" / not set: the
  /// same as the robot-spec files).
  std::string endToolSerial;
  bool endToolZeroGiven = false;
  std::array<int32_t, 6> endToolZero{};
  /// Joint angles at power-on, rad.
  std::array<double, 6> initialPosition{};
  /// Monitor values 0x609A, 0x60B1, 0x607C of each drive.
  std::array<std::array<float, 3>, 6> monitor{};

  /// The arm as built: the control task's joint constants, distinct zero
  /// positions, torque-file values that give the drive units of the motors.
  static SimulatedRobot standard();

  /// Reads the text form over `standard()`. On a bad line: false, `error`
  /// names the line, and `out` is left alone.
  static bool parse(const std::string& text, SimulatedRobot& out, std::string& error);
  std::string toText() const;

  /// The robot of this installation: Settings::simulatedRobotFile() when it is
  /// there and valid (a bad file is reported on standard error), else standard().
  static SimulatedRobot installed();

  /// The serial line and zero positions the end-tool reader prints.
  std::string endToolSerialText() const { return endToolSerial.empty() ? serialNumber : endToolSerial; }
  std::array<int32_t, 6> endToolZeroPositions() const;

  /// The zero positions the control task calibrates the joints with: the
  /// end-tool board's when the board gives its data (status not 0), else the
  /// robot-spec file's (the drives' own).
  std::array<int32_t, 6> controllerZeroPositions() const;
  /// Joint 0-5's angle on the arm (rad) where the controller reports
  /// `controllerRad`, and back: through the encoder count, with the
  /// controller's zero position on one side and the drive's on the other (and
  /// the drive's direction and resolution on both, as the control task's
  /// constants are the drives'). The one conversion between the two for
  /// whatever is given in the controller's angles (a wall of `zorv_simctl`).
  double plantAngle(int joint, double controllerRad) const;
  double controllerAngle(int joint, double plantRad) const;

  /// Writes the three robot-spec files and the friction file into `dir`
  /// (created when missing).
  bool writeRobotSpecFiles(const std::string& dir, std::string& error) const;
  /// Writes the text form to `path` (folders created).
  bool save(const std::string& path, std::string& error) const;
};

/// Paths of a home folder prepared for a run on the simulated hardware.
struct SimulatedHome {
  std::string robotFile;      ///< the description (Settings::simulatedRobotFile())
  std::string specDir;        ///< the robot-spec folder with the three files
  std::string ethercatTool;   ///< the stand-in "ethercattool" (set ZORV_ETHERCAT_TOOL to it)
  std::string endToolReader;  ///< the stand-in end-tool reader at its deployment path
};

/// Prepares `home` (the ZORV_HOME_DIR of the run) for the simulated hardware:
/// writes the robot's description, its three robot-spec files and the
/// friction file, and links
/// the stand-in tools from `stubDir` (where the build puts "ethercattool" and
/// "ZorvReadEndToolData") into "release/TasksDeployment". False with `error`.
bool prepareSimulatedHome(const std::string& home, const SimulatedRobot& robot, const std::string& stubDir,
                          SimulatedHome& paths, std::string& error);

}  // namespace ZorvSimulation
