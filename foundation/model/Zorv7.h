#pragma once
// The six-axis arm Zorv7: its seven bodies and joints with their geometry and
// mass properties, and the arm-level data kept with the model (servo and brake
// states, home position, tool and reference-frame transforms, tool weight and
// centre of mass, mount angles). The constructor reads "HomePosZorv7.xml",
// "ToolPropertiesZorv7.xml" and "MountAnglesZorv7.xml" from the robot-spec
// folder through their bounded readers (RobotSpecFiles.h): a file refused by
// its bounds, or damaged, is not used and the shipped values stand (default
// home, no tool, level mount), so that nothing built from the model sees a
// value the bounds refuse.
//
// A copy is an independent model: it owns its bodies and joints, and updating
// it leaves the original untouched. Copies are cheap apart from the XML
// reader's document, so kinematics utilities work on a copy per call.
#include <atomic>

#include "foundation/model/Body.h"
#include "foundation/model/Joint.h"
#include "foundation/model/Zorv7Parameters.h"
#include "foundation/model/ZorvBase6D.h"
#include "platform/Markup.h"

namespace TOLMZorv {

class Zorv7 : public TOLMFoundation::ZorvSDK::ZorvBase6D {
 public:
  /// Faults found in the robot-spec files by the last reads (bits of
  /// `fileFaults`): the file exists but is damaged, or its bounds refused it;
  /// its values were not used.
  enum FileFault { kHomeFileFault = 1, kToolFileFault = 2, kMountFileFault = 4 };

  /// The arm with the control task's constants.
  Zorv7();
  /// The arm with another constant set (the streaming task's variant).
  explicit Zorv7(const Zorv7Parameters& parameters);
  Zorv7(const Zorv7& other);
  Zorv7& operator=(const Zorv7& other);
  ~Zorv7() = default;

  /// Prints "Home Position Set" and overlays the entries of the home-position
  /// file on `jointHome`. False (nothing changed) when the file is missing or
  /// damaged.
  bool setJointHome();
  /// The file work of setJointHome without touching the model, for callers
  /// that read aside and install in a moment: the file's entries over `home`
  /// (false, `home` untouched, when the file is missing or damaged), and in
  /// `fault` the home bit of `fileFaults` the read leaves.
  bool readJointHome(Vector6& home, int& fault) const;
  /// Installs what readJointHome gave (no file work, no printing).
  void installJointHome(const Vector6& home, int fault);

  /// Tool weight and centre of mass with the bodies' mass properties built
  /// from them: read and built aside, installed in a moment.
  struct ToolSetting {
    double weight = 0.0;                            ///< kg
    Eigen::Vector3d com = Eigen::Vector3d::Zero();  ///< m, as toolCom
    int fault = 0;                                  ///< the tool bit of `fileFaults`
    TOLMFoundation::Inertia inertia[7];
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };
  /// The tool-properties file read over the model's present tool (the rules
  /// of _setToolProperties) and the mass properties built from it; the model
  /// is not touched.
  ToolSetting readToolSetting() const;
  /// The mass properties of the given tool, built aside as readToolSetting
  /// builds them but without the file (a caller that refused the file's tool).
  ToolSetting toolSetting(double weight, const Eigen::Vector3d& com) const;
  /// Installs a tool setting (no file work, no printing).
  void installToolSetting(const ToolSetting& setting);
  /// `jointHome` = the default home position.
  void _defineJointHome();
  /// Reads the tool weight and centre of mass from the tool-properties file;
  /// a missing file, or one that is damaged or refused by its bounds, leaves
  /// the values as they were.
  void _setToolProperties();
  /// Re-reads the tool properties and rebuilds the mass properties of all
  /// bodies from the link table at the zero-configuration poses.
  void _initToolProperties();
  /// Merges a point mass m (kg) at (x, y, z) in body 6's frame into body 6.
  Zorv7& attachTool(double m, double x, double y, double z);
  /// The arm has no closed-form inverse kinematics: always 0.
  int ikin(const LieGroup::HTransform& target) { return 0; }
  void _defineSettingData() {}

  const Zorv7Parameters& parameters() const { return params_; }
  /// Pose of body i in the base frame at the zero configuration.
  LieGroup::HTransform zeroPose(int i) const;

  /// Robot mount angles yRot and zRot, degrees.
  double mountAngles[2];
  CMarkup specReader;
  TOLMFoundation::RigidJoint baseJoint;
  TOLMFoundation::RevoluteJoint armJoints[6];
  TOLMFoundation::Body links[7];
  /// Per-joint servo (0 off, 1 on, 2 switch-on requested) and brake (1
  /// engaged) states, kept for the control task; the model does not interpret
  /// them. Written by the real-time cycle, the staged servo-on, stops and
  /// safety reactions on their own threads, so every access is atomic.
  std::atomic<int> servo[6];
  std::atomic<int> brake[6];
  /// Home joint position, rad.
  Vector6 jointHome;
  /// TCP in the frame of body 6.
  LieGroup::HTransform tcpTransform;
  /// Reference frame in the base frame.
  LieGroup::HTransform refFrameTransform;
  /// Tool mass, kg.
  double toolWeight;
  /// Tool centre of mass, m, from body 6's own centre of mass in body 6's
  /// axes. The tool is a point mass there, combined with body 6 into one body.
  Eigen::Vector3d toolCom;
  /// FileFault bits of the last reads.
  int fileFaults;

 private:
  void _bind();
  void _readMountAngles();
  void _buildMassProperties();
  /// Mass properties of the bodies with the given tool, built into `out`.
  void _massPropertiesWith(double weight, const Eigen::Vector3d& com, TOLMFoundation::Inertia out[7]) const;
  /// Reads the tool file over weight and com; returns the tool fault bit.
  static int _readToolFile(double& weight, Eigen::Vector3d& com);

  Zorv7Parameters params_;
};

}  // namespace TOLMZorv
