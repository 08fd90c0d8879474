#pragma once
// Program JSON the program tests send over the link, around the rig's start
// pose: a time-based joint move, and pick-and-place items (a point and a
// pallet) with the gripper they bring in their settings. Angles in degrees,
// as the pendant sends them.
#include <json/json.h>

#include <string>

#include "controller/ZorvController.h"

namespace PendantTest {

/// The rig's start pose, rad.
constexpr double kStartPose[6] = {0.1, -0.3, 0.9, 0.2, 0.5, -0.4};
/// A pose with the wrist bent well away from its singular line, rad, where
/// the sample pallet's corners are found.
constexpr double kPalletPose[6] = {0.2, -0.4, 1.6, 0.3, 0.9, -0.2};
constexpr double kDegreesPerRadian = 57.29577951308232;

/// A point object at `pose` (rad) with joint `joint` turned by `degrees`.
inline Json::Value pointNear(const double* pose, int joint = 0, double degrees = 0.0) {
  Json::Value point;
  for (int i = 0; i < 6; ++i) point["q"].append(pose[i] * kDegreesPerRadian + (i == joint ? degrees : 0.0));
  for (int i = 0; i < 6; ++i) point["p"].append(0.0);
  return point;
}

/// One time-based joint move from `pose`: joint 1 turned by `degrees1` and
/// back, `t` s per segment (`waypoints` references in all, alternating
/// between the two).
inline Json::Value moveProgram(double degrees1 = 20.0, double t = 1.5, int waypoints = 2,
                               const double* pose = kStartPose) {
  Json::Value json;
  for (int w = 0; w < 2; ++w) {
    Json::Value wp = pointNear(pose, 0, w == 0 ? degrees1 : 0.0);
    wp["id"] = w + 1;
    wp.removeMember("p");
    json["wpList"].append(wp);
  }
  for (int k = 0; k < waypoints; ++k) {
    Json::Value ref;
    ref["id"] = k % 2 + 1;
    ref["t"] = t;
    json["moveList"][0]["wpList"].append(ref);
  }
  json["moveList"][0]["name"] = "m";
  json["moveList"][0]["type"] = 102;
  json["moveList"][0]["intpl"] = 0;
  Json::Value command;
  command["id"] = 50;
  command["type"] = 102;
  command["name"] = "m";
  json["program"].append(command);
  return json;
}

/// The settings item: a gripper (tool 1, application type 1) with "Hold"
/// and "Release".
inline Json::Value gripperSettings() {
  Json::Reader reader;
  Json::Value settings;
  reader.parse(R"({"id": 900, "type": 999, "toolInfo": [{"id": 1, "name": "gripper", "appType": 1, "toolCommand": [
      {"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 0, "value": 1}]},
      {"id": 2, "name": "Release", "commType": 1, "doMap": [{"idx": 0, "value": 0}]}]}]})",
               settings);
  return settings;
}

/// A pick (201) item with 3 cm strokes along the tool's z axis; its target
/// is set by the caller.
inline Json::Value pickItem(int id, const Json::Value& target) {
  Json::Value item;
  item["id"] = id;
  item["type"] = 201;
  item["toolId"] = 1;
  item["target"] = target;
  item["approach"]["direction"] = 1;
  item["approach"]["distance"] = 0.03;
  item["retract"]["direction"] = 0;
  item["retract"]["distance"] = 0.03;
  item["retract"]["waitTime"] = 0.1;
  return item;
}

/// A pick at `pose` with joint 1 turned by 5 degrees.
inline Json::Value pickProgram(const double* pose = kStartPose) {
  Json::Value json;
  json["wpList"] = Json::Value(Json::arrayValue);
  json["moveList"] = Json::Value(Json::arrayValue);
  json["program"].append(gripperSettings());
  Json::Value target;
  target["type"] = 0;
  for (double v : {0.0, 0.0, 0.05, 0.0, 0.0, 0.0}) target["tcp"].append(v);
  target["point"] = pointNear(pose, 0, 5.0);
  json["program"].append(pickItem(1, target));
  return json;
}

/// The point object of joints q, rad.
inline Json::Value pointAt(const TOLMZorv::ZorvController::Vector6d& q) {
  Json::Value point;
  for (int i = 0; i < 6; ++i) point["q"].append(q[i] * kDegreesPerRadian);
  for (int i = 0; i < 6; ++i) point["p"].append(0.0);
  return point;
}

/// A pick from a 2 × 2 pallet: corner 0 at `corner0`, the others holding the
/// tool alike 4 cm away along its y (corner 1) and x axis (corner 2), so that
/// the pallet's normal is the tool's z axis. Joints from `controller`'s
/// conversions.
inline Json::Value palletProgram(TOLMZorv::ZorvController& controller, const double* corner0 = kPalletPose) {
  using Vector6d = TOLMZorv::ZorvController::Vector6d;
  const Vector6d start = Eigen::Map<const Vector6d>(corner0);
  TOLMZorv::ZorvController::TaskPosition pose;
  controller.jointToTaskPos(start, pose);
  const Eigen::Vector3d abc = pose.R.eulerAngles(2, 1, 0);
  Json::Value json;
  json["wpList"] = Json::Value(Json::arrayValue);
  json["moveList"] = Json::Value(Json::arrayValue);
  Json::Value settings = gripperSettings();
  Json::Value& pallet = settings["palletInfo"][0];
  pallet["id"] = 1;
  pallet["name"] = "tray";
  pallet["size"].append(2);
  pallet["size"].append(2);
  pallet["palletizingOrder"] = 0;
  pallet["points"].append(pointAt(start));
  for (int axis : {1, 0}) {
    // Moved there in 5 mm steps, each solved from the one before.
    Vector6d q = start;
    for (int step = 1; step <= 8; ++step) {
      Vector6d target;
      target << Eigen::Vector3d(pose.p + 0.005 * step * pose.R.col(axis)), abc;
      controller.taskToJointPos(q, target, q);
    }
    pallet["points"].append(pointAt(q));
  }
  json["program"].append(settings);
  Json::Value target;
  target["type"] = 1;
  target["pallet"]["palletId"] = 1;
  json["program"].append(pickItem(2, target));
  return json;
}

}  // namespace PendantTest
