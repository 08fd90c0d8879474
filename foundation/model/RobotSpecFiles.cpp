/*
 * Turns the robot-spec XML rows into the arm model's records, in the units the model uses. Each
 * reader hands readRows a root tag, a row tag and a lambda that parses one row, has
 * RobotSpecBounds judge it and only then writes into the lambda's `copy`. The lambda returns the
 * slot it filled, or -1 when it stored nothing; a reason, if there is one, travels separately in
 * `refusal`.
 */
#include "foundation/model/RobotSpecFiles.h"

#include "platform/Settings.h"

namespace TOLMZorv {
namespace RobotSpecFiles {

namespace {

using TOLMPlatform::readRows;
using TOLMPlatform::rowInBounds;
using TOLMPlatform::rowNumber;
using TOLMPlatform::RowRefusal;
using TOLMPlatform::rowWholeNumber;

// Must equal the factor in RobotSpecBounds.cpp: checkHomeJoint compares with range · this factor,
// so a home exactly at the range gives the same product and is refused.
constexpr double kRadPerDeg = 0.017453292519943295;

}  // namespace

// Plain concatenation: no separator is added, so the settings' folder has to end in one.
std::string path(const char* name) { return TOLMPlatform::Settings::robotSpecDir() + name; }

ParameterFileLoad readHomePosition(const std::string& path, HomePosition& home) {
  return readRows(
      path, "HomePosition", "homepos", home, [](const CMarkup& xml, HomePosition& copy, RowRefusal& refusal) {
        long i = 0;
        double degrees = 0.0;
        if (!rowWholeNumber(xml, "homepos", "index", i, refusal)) return -1;
        // Tested before checkHomeJoint, which would give a reason for index 6; here the row yields
        // -1 with no reason added. It also guards the array access below.
        if (i < 0 || i > 5) return -1;
        const int joint = static_cast<int>(i);
        if (!rowNumber(xml, "homepos", "value", degrees, refusal) ||
            !rowInBounds(xml, "homepos", RobotSpecBounds::checkHomeJoint(joint, degrees * kRadPerDeg).text, refusal))
          return -1;
        // 90 in the file is stored as about 1.5708 rad.
        copy.jointRad[joint] = degrees * kRadPerDeg;
        return joint;
      });
}

ParameterFileLoad readToolProperties(const std::string& path, ToolProperties& tool) {
  return readRows(path, "ToolProperties", "properties", tool,
                  [](const CMarkup& xml, ToolProperties& copy, RowRefusal& refusal) {
                    double weight, com[3];
                    // The short-circuit keeps checkTool from reading an unparsed value. Weight and
                    // centre of mass are judged together because the mass limit falls as the lever
                    // grows; the reason's text lives in a temporary that lasts until this
                    // condition ends.
                    if (!rowNumber(xml, "properties", "weight", weight, refusal) ||
                        !rowNumber(xml, "properties", "xcom", com[0], refusal) ||
                        !rowNumber(xml, "properties", "ycom", com[1], refusal) ||
                        !rowNumber(xml, "properties", "zcom", com[2], refusal) ||
                        !rowInBounds(xml, "properties", RobotSpecBounds::checkTool(weight, com).text, refusal))
                      return -1;
                    copy.weight = weight;
                    copy.com = {com[0], com[1], com[2]};
                    return 0;
                  });
}

ParameterFileLoad readMountAngles(const std::string& path, MountAngles& angles, CMarkup* reader) {
  return readRows(
      path, "MountAngles", "angles", angles,
      [](const CMarkup& xml, MountAngles& copy, RowRefusal& refusal) {
        double y, z;
        if (!rowNumber(xml, "angles", "yRot", y, refusal) || !rowNumber(xml, "angles", "zRot", z, refusal) ||
            !rowInBounds(xml, "angles", RobotSpecBounds::checkMountAngles(y, z).text, refusal))
          return -1;
        // Stored as given, without wrapping: 360 is accepted and stays 360.
        copy.yRot = y;
        copy.zRot = z;
        return 0;
      },
      reader);
}

ParameterFileLoad readJointFriction(const std::string& path, JointFrictionTable& friction) {
  return readRows(
      path, "JointFriction", "friction", friction,
      [](const CMarkup& xml, JointFrictionTable& copy, RowRefusal& refusal) {
        long i = 0;
        double coulomb, viscous;
        if (!rowWholeNumber(xml, "friction", "index", i, refusal)) return -1;
        if (i < 0 || i > 5) return -1;
        const int joint = static_cast<int>(i);
        if (!rowNumber(xml, "friction", "coulomb", coulomb, refusal) ||
            !rowNumber(xml, "friction", "viscous", viscous, refusal) ||
            !rowInBounds(xml, "friction", RobotSpecBounds::checkJointFriction(joint, coulomb, viscous).text, refusal))
          return -1;
        // Both values have passed by now, so a row never changes just one. Ceilings depend on the
        // joint: a coulomb of 0.5 passes at index 0 (0.6) but not at index 3 (0.3).
        copy.coulomb[joint] = coulomb;
        copy.viscous[joint] = viscous;
        return joint;
      });
}

ParameterFileLoad readDriveInertia(const std::string& path, DriveInertiaTable& drives) {
  return readRows(path, "DriveInertia", "drive", drives,
                  [](const CMarkup& xml, DriveInertiaTable& copy, RowRefusal& refusal) {
                    long i = 0;
                    double inertia;
                    if (!rowWholeNumber(xml, "drive", "index", i, refusal)) return -1;
                    if (i < 0 || i > 5) return -1;
                    const int joint = static_cast<int>(i);
                    if (!rowNumber(xml, "drive", "inertia", inertia, refusal) ||
                        !rowInBounds(xml, "drive", RobotSpecBounds::checkDriveInertia(joint, inertia).text, refusal))
                      return -1;
                    // Zero is accepted; 0.82 fits index 0 but exceeds the 0.705 ceiling at index
                    // 3.
                    copy.inertia[joint] = inertia;
                    return joint;
                  });
}

}  // namespace RobotSpecFiles
}  // namespace TOLMZorv
