/*
 * Builds the arm from a constant set and overlays it with values from the robot-spec files. The
 * constructor sets the joint frames, ties bodies to joints, then reads tool, home and mount data,
 * each read keeping its own bit in fileFaults. Mass properties come from the link table plus the
 * tool, moved from the base frame at zero angles into each body's frame. Home and tool data can
 * also be prepared aside by const methods and installed later without file work.
 */
#include "foundation/model/Zorv7.h"

#include <cstdio>
#include <string>

#include "foundation/model/RobotSpecFiles.h"

namespace TOLMZorv {

using LieGroup::HTransform;
using TOLMFoundation::Inertia;

namespace {

constexpr double kDegToRad = 0.017453292519943295;

std::string robotFile(const char* name) { return RobotSpecFiles::path(name); }

/// What a refused or damaged robot-spec file leaves; true when its values
/// were taken.
bool taken(const ParameterFileLoad& load) {
  // A missing file is neither refused nor damaged, so it prints nothing and still returns false.
  if (load.refused) std::printf("Zorv7 : refused %s; its values are not used\n", load.reason.c_str());
  if (load.damaged)
    std::printf("Zorv7 : \"%s\" cannot be read (%s); its values are not used\n", load.path.c_str(),
                load.damage.c_str());
  return static_cast<bool>(load);
}

}  // namespace

Zorv7::Zorv7() : Zorv7(Zorv7Parameters::controlBox()) {}

Zorv7::Zorv7(const Zorv7Parameters& parameters)
    : mountAngles{0.0, 0.0},
      servo{0, 0, 0, 0, 0, 0},
      brake{0, 0, 0, 0, 0, 0},
      jointHome(Vector6::Zero()),
      tcpTransform(HTransform::Identity()),
      refFrameTransform(HTransform::Identity()),
      toolWeight(0.0),
      toolCom(Eigen::Vector3d::Zero()),
      fileFaults(0),
      params_(parameters) {
  tcpTransform(2, 3) = params_.flangeOffset;
  for (int j = 0; j < 6; ++j) {
    const auto& f = params_.jointFrames[j];
    HTransform& T = armJoints[j].offsetTransform;
    T.setIdentity();
    // The table stores rotations by rows; Eigen's default column order would read the transpose,
    // which is the inverse rotation.
    T.topLeftCorner<3, 3>() = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(f.R.data());
    T.block<3, 1>(0, 3) = Eigen::Map<const Eigen::Vector3d>(f.p.data());
  }
  // update works through the body and joint pointers and the topology, so they are bound first.
  _bind();
  q.setZero();
  qdot.setZero();
  update(false);
  // The tool is read before the mass properties are built from it; if nothing is taken, the zero
  // weight set above stands.
  _setToolProperties();
  _buildMassProperties();
  // Joints the home-position file does not list keep the default home rather
  // than 0 rad.
  _defineJointHome();
  setJointHome();
  _readMountAngles();
  _defineSettingData();
}

Zorv7::Zorv7(const Zorv7& other) : ZorvBase6D(other), params_(other.params_) { *this = other; }

// Written out by hand because std::atomic members cannot be copied; a field added to the class
// must be added here too.
Zorv7& Zorv7::operator=(const Zorv7& other) {
  if (this == &other) return *this;
  ZorvBase6D::operator=(other);
  mountAngles[0] = other.mountAngles[0];
  mountAngles[1] = other.mountAngles[1];
  specReader = other.specReader;
  baseJoint = other.baseJoint;
  for (int j = 0; j < 6; ++j) armJoints[j] = other.armJoints[j];
  for (int i = 0; i < 7; ++i) links[i] = other.links[i];
  for (int j = 0; j < 6; ++j) {
    servo[j] = other.servo[j].load();
    brake[j] = other.brake[j].load();
  }
  jointHome = other.jointHome;
  tcpTransform = other.tcpTransform;
  refFrameTransform = other.refFrameTransform;
  toolWeight = other.toolWeight;
  toolCom = other.toolCom;
  fileFaults = other.fileFaults;
  params_ = other.params_;
  // The base class holds pointers to bodies and joints. Binding them last aims them at this
  // object's own arrays, so that updating a copy cannot move the original.
  _bind();
  return *this;
}

void Zorv7::_bind() {
  bodies[0] = &links[0];
  joints[0] = &baseJoint;
  baseJoint.qIndex = 0;
  for (int i = 1; i < 7; ++i) {
    bodies[i] = &links[i];
    joints[i] = &armJoints[i - 1];
    armJoints[i - 1].qIndex = i - 1;
  }
  topology = TOLMFoundation::internal::Topology(TOLMFoundation::internal::TOPOLOGY_SERIAL);
}

// Chains the fixed joint offsets alone, since zero angles add no turn; i runs from 0 (identity) to
// 6. With the control box frames, body 2 lies at (0, −0.1098, 0.3) and body 3 at (0, −0.0772,
// 0.75).
HTransform Zorv7::zeroPose(int i) const {
  HTransform T = HTransform::Identity();
  for (int j = 1; j <= i; ++j) {
    const HTransform& O = armJoints[j - 1].offsetTransform;
    // Both products read T, so they are evaluated into temporaries before set overwrites it.
    T.set(Eigen::Matrix3d(T.R() * O.R()), Eigen::Vector3d(T.p() + T.R() * O.p()));
  }
  return T;
}

bool Zorv7::setJointHome() {
  std::printf("Home Position Set\n");
  Vector6 home = jointHome;
  int fault = 0;
  // A failed read leaves home as it was, but the install still runs so that the fault bit is set
  // or cleared.
  const bool read = readJointHome(home, fault);
  installJointHome(home, fault);
  return read;
}

bool Zorv7::readJointHome(Vector6& home, int& fault) const {
  HomePosition read;
  // Filled with the present values first, so joints the file does not list keep them.
  for (int j = 0; j < 6; ++j) read.jointRad[j] = home[j];
  const ParameterFileLoad load = RobotSpecFiles::readHomePosition(robotFile(RobotSpecFiles::kHomePositionFile), read);
  fault = load.refused || load.damaged ? kHomeFileFault : 0;
  if (!taken(load)) return false;
  for (int j = 0; j < 6; ++j) home[j] = read.jointRad[j];
  return true;
}

void Zorv7::installJointHome(const Vector6& home, int fault) {
  jointHome = home;
  // Replaces the home bit alone: with home and mount faults set (5), a good read of the home file
  // leaves 4.
  fileFaults = (fileFaults & ~kHomeFileFault) | (fault & kHomeFileFault);
}

void Zorv7::_defineJointHome() {
  // For example, −127° becomes about −2.2166 rad.
  for (int j = 0; j < 6; ++j) jointHome[j] = params_.defaultHomeDeg[j] * kDegToRad;
}

// Leaves the bodies' inertia as it was; _buildMassProperties has to follow for the new tool to
// count in the dynamics.
void Zorv7::_setToolProperties() {
  const int fault = _readToolFile(toolWeight, toolCom);
  fileFaults = (fileFaults & ~kToolFileFault) | fault;
}

// weight and com are both the starting values and the result, changed only when the file is taken.
int Zorv7::_readToolFile(double& weight, Eigen::Vector3d& com) {
  ToolProperties read;
  read.weight = weight;
  read.com = {com.x(), com.y(), com.z()};
  const ParameterFileLoad load =
      RobotSpecFiles::readToolProperties(robotFile(RobotSpecFiles::kToolPropertiesFile), read);
  const int fault = load.refused || load.damaged ? kToolFileFault : 0;
  if (taken(load)) {
    weight = read.weight;
    com = Eigen::Vector3d(read.com[0], read.com[1], read.com[2]);
  }
  return fault;
}

void Zorv7::_initToolProperties() {
  installToolSetting(readToolSetting());
  std::printf("tWeight: %f, Xcom: %f, Ycom: %f, Zcom: %f\n", toolWeight, toolCom.x(), toolCom.y(), toolCom.z());
}

Zorv7::ToolSetting Zorv7::readToolSetting() const {
  ToolSetting s;
  s.weight = toolWeight;
  s.com = toolCom;
  s.fault = _readToolFile(s.weight, s.com);
  _massPropertiesWith(s.weight, s.com, s.inertia);
  return s;
}

// fault keeps its default 0, so installing this setting clears the tool bit.
Zorv7::ToolSetting Zorv7::toolSetting(double weight, const Eigen::Vector3d& com) const {
  ToolSetting s;
  s.weight = weight;
  s.com = com;
  _massPropertiesWith(s.weight, s.com, s.inertia);
  return s;
}

// Weight, centre of mass, fault bit and all seven inertias change together, so they describe one
// tool. A point mass merged by attachTool is lost here, as body 6 is replaced too.
void Zorv7::installToolSetting(const ToolSetting& setting) {
  toolWeight = setting.weight;
  toolCom = setting.com;
  fileFaults = (fileFaults & ~kToolFileFault) | (setting.fault & kToolFileFault);
  for (int i = 0; i < 7; ++i) links[i]._inertia = setting.inertia[i];
}

void Zorv7::_buildMassProperties() {
  // Built aside, caches included, and then copied in: a reader of the bodies
  // never sees a half-built or zeroed set.
  Inertia built[7];
  _massPropertiesWith(toolWeight, toolCom, built);
  for (int i = 0; i < 7; ++i) links[i]._inertia = built[i];
}

void Zorv7::_massPropertiesWith(double weight, const Eigen::Vector3d& com, Inertia out[7]) const {
  for (int i = 0; i < 7; ++i) {
    const Zorv7Parameters::MassRow& row = params_.links[i];
    // The products of inertia go in the order Ixy, Iyz, Ixz, as in the table.
    Inertia r(row.mass, Eigen::Vector3d(row.com[0], row.com[1], row.com[2]), row.Ixx, row.Iyy, row.Izz, row.Ixy,
              row.Iyz, row.Ixz);
    if (i == 6) {
      // A negative weight is accepted while the sum stays positive: with a row mass of 0.40083918
      // kg, −0.2 leaves about 0.2 kg, whereas −0.5 gives body 6 the default inertia.
      if (weight > -row.mass) {
        // The tool is a point mass at its centre of mass, which the file
        // gives from the last link's own centre of mass in the link's axes:
        // flange and tool make one body with the mass-weighted mean centre
        // of mass, and the inertia of both about it (parallel axes). A tool
        // of no weight changes nothing, wherever its centre of mass.
        const Eigen::Vector3d at = r.com + zeroPose(6).R() * com;
        // The point is already in base axes like the row, hence the identity. The tool's com is an
        // offset from the link's centre, so it took only the rotation of the pose.
        r.addInertia(Inertia(weight, at, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0), HTransform::Identity());
      } else {
        r = Inertia();
      }
    }
    out[i] = Inertia();
    // The inverse pose brings the row into body axes: body 6 sits at z = 1.267 m in the control
    // box set, so its centre at 1.29812342 ends up about 0.031 m along its own z.
    if (r.mass != 0.0) out[i].addInertia(r, zeroPose(i).inverse());
    out[i].bodyInertia();
  }
}

// Adds to whatever body 6 holds, so repeated calls accumulate, and toolWeight and toolCom do not
// show it. A mass of zero or less merges an empty inertia.
Zorv7& Zorv7::attachTool(double m, double x, double y, double z) {
  Inertia point;
  if (m > 0.0) {
    point.mass = m;
    point.com = Eigen::Vector3d(x, y, z);
  }
  Inertia merged = links[6]._inertia;
  merged.addInertia(point, HTransform::Identity());
  // The copy brought its cached spatial inertia along, which no longer fits the merged mass; it is
  // marked stale before bodyInertia is called.
  merged.spatialInertiaValid = false;
  merged.bodyInertia();
  links[6]._inertia = merged;
  return *this;
}

void Zorv7::_readMountAngles() {
  MountAngles read;
  const ParameterFileLoad load =
      RobotSpecFiles::readMountAngles(robotFile(RobotSpecFiles::kMountAnglesFile), read, &specReader);
  fileFaults = load.refused || load.damaged ? (fileFaults | kMountFileFault) : (fileFaults & ~kMountFileFault);
  // Unlike the home and tool reads, a failed read here falls back to the defaults and not to the
  // earlier angles.
  if (!taken(load)) read = MountAngles();
  mountAngles[0] = read.yRot;
  mountAngles[1] = read.zRot;
}

}  // namespace TOLMZorv
