// Pick-and-place, pallet and constant-velocity check procedures. They only
// compute: nothing is moved, stored or registered.
//
// The points, TCP and reference frame of a request are checked against the
// joint range and the pose bounds before any geometry uses them
// (programs/PointChecks.h); a refusal answers the check's text, which names
// the point. A pallet has at most the positions of programs/ProgramLimits.h.
//
// Threads: the receive thread of the socket that got the request. The
// pick-and-place geometry works on its own copy of the controller's scratch
// model. The constant-velocity check leaves its results in the controller
// until they are read and cleared; the two pendant sockets take turns through
// one mutex for the check, the reading and the clearing.
//
// Units on the pendant side: joint angles and rotation angles in degrees,
// positions in metres.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/ZorvController.h"
#include "pendant/PendantParams.h"
#include "pendant/TOLMGUISocket.h"
#include "programs/Pallet.h"
#include "programs/PnPBase.h"
#include "programs/Point.h"
#include "programs/PointChecks.h"
#include "programs/ProgramMemory.h"
#include "programs/ProgramUtils.h"
#include "programs/ToolMoveInfo.h"

namespace TOLMZorv {
namespace HRI {

using namespace PendantParams;
namespace RP = RobotProgram;

namespace {

/// One constant-velocity check at a time, from reading the check to clearing
/// its results.
std::mutex constVelMutex;

/// Six entries of a pose array (missing ones 0): 0..2 as they are, 3..5 from
/// degrees to radians.
void readPose(const Json::Value& v, double* out) {
  for (Json::ArrayIndex i = 0; i < 6; ++i) out[i] = v[i].asDouble() * (i < 3 ? 1.0 : kDegToRad);
}

/// The pick-and-place settings of a checking request: TCP and reference frame
/// from "target", the two strokes from "approach" and "retract". False when a
/// stroke has no positive distance; the base then holds no stroke.
bool _makePnPBaseForChecking(const Json::Value& params, RP::PnPBase& base) {
  const Json::Value& target = params["target"];
  base.name[0] = '\0';
  for (double& v : base.tcp) v = 0.0;
  if (target.isMember("tcp")) readPose(target["tcp"], base.tcp);

  base.refFrameType = 0;
  for (auto& point : base.refFramePoints)
    for (double& v : point) v = 0.0;
  for (double& v : base.refFrameTref) v = 0.0;
  if (target.isMember("refFrame")) {
    const Json::Value& frame = target["refFrame"];
    const int type = frame["type"].asInt();
    base.refFrameType = type;
    if (type == 1) {
      if (frame.isMember("tref"))
        readPose(frame["tref"], base.refFrameTref);
      else
        std::printf("TOLMGUISocket : set pnpBase RefFrame Direct failed by no value!\n");
    } else if (type == 2 || type == 3) {
      if (frame.isMember("points")) {
        const Json::Value& points = frame["points"];
        for (Json::ArrayIndex i = 0; i < 3; ++i)
          for (Json::ArrayIndex j = 0; j < 3; ++j) base.refFramePoints[i][j] = points[i][j].asDouble();
      } else {
        std::printf("TOLMGUISocket : set pnpBase RefFrame P?C failed by no value!\n");
      }
    }
    std::fflush(stdout);
  }
  base.velLevel = -1;
  base.accLevel = -1;

  const Json::Value& approach = params["approach"];
  const Json::Value& retract = params["retract"];
  const int approachDirection = approach["direction"].asInt();
  const double approachDistance = approach["distance"].asDouble();
  const int retractDirection = retract["direction"].asInt();
  const double retractDistance = retract["distance"].asDouble();
  if (!(approachDistance > 0.0) || !(retractDistance > 0.0)) return false;
  base.approach = new RP::ToolMoveInfo(approachDirection, approachDistance, -1, -1, 0, nullptr, nullptr);
  base.retract = new RP::ToolMoveInfo(retractDirection, retractDistance, -1, -1, 0, nullptr, nullptr);
  return true;
}

/// Why the TCP or the reference frame of a request cannot be used, or an
/// empty text.
std::string settingsFault(const RP::PnPBase& base) {
  const std::string fault = RP::tcpFault(base.tcp, "The TCP");
  if (!fault.empty()) return fault;
  return RP::frameFault(base.refFrameType, base.refFramePoints, base.refFrameTref, "The reference frame");
}

/// Why one of a pallet's three corner points cannot be used, or an empty text.
std::string cornersFault(const RP::Point* corners) {
  for (int k = 0; k < 3; ++k) {
    const std::string fault = RP::pointFault(corners[k], "Corner point " + std::to_string(k) + " of the pallet");
    if (!fault.empty()) return fault;
  }
  return std::string();
}

Json::Value pointAnswer(const RP::Point& point) {
  Json::Value o(Json::objectValue);
  o["q"] = array(point.q, 6, kRadToDeg);
  Json::Value p = array(point.p, 3);
  for (int i = 3; i < 6; ++i) p.append(point.p[i] * kRadToDeg);
  o["p"] = p;
  return o;
}

Json::Value pnpAnswer(const RP::PnPPoint& point) {
  Json::Value o(Json::objectValue);
  o["approach"] = pointAnswer(point.approach);
  o["target"] = pointAnswer(point.target);
  o["retract"] = pointAnswer(point.retract);
  return o;
}

/// An integer from a pallet size: truncated toward zero, saturated at the
/// int range (so that the size check refuses it).
int sizeOf(const Json::Value& v) {
  const double d = v.asDouble();
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

std::string palletMessage(int code) {
  if (code == RP::ProgramUtils::PALLET_INVALID_SIZE)
    return "The size of the pallet is invalid (too small or too large).";
  if (code == RP::ProgramUtils::PALLET_INVALID_ORDER) return "The order of the pallet is invalid.";
  if (code >= 100000 && code < 200000)
    return "The pose of target point index #" + std::to_string(code - 99999) + " of the pallet is Singular Position!";
  if (code >= 200000 && code < 300000)
    return "The pose of approach point index #" + std::to_string(code - 199999) +
           " of the pallet is Singular Position!";
  if (code >= 300000 && code < 400000)
    return "The pose of retract point index #" + std::to_string(code - 299999) + " of the pallet is Singular Position!";
  return "One/Some of pallet points calculation error!";
}

Json::Value indexList(const std::vector<int>& list) {
  Json::Value a(Json::arrayValue);
  for (int i : list) a.append(i);
  return a;
}

}  // namespace

void TOLMGUISocket::getPnPPoint(const Json::Value& params, Json::Value& result) {
  result["method"] = "getPnPPoint";
  RP::PnPBase base;
  if (!_makePnPBaseForChecking(params, base)) {
    result["message"] = "Parsing Target Failed. Please Check Pick/Place Parameters.";
    return;
  }
  const Json::Value& target = params["target"];
  const RP::Point point(target["point"], false);
  std::string fault = settingsFault(base);
  if (fault.empty()) fault = RP::pointFault(point, "The target point");
  if (!fault.empty()) {
    result["message"] = fault;
    return;
  }
  RP::PnPPoint out;
  if (target.isMember("palletPoints")) {
    const Json::Value& corners = target["palletPoints"];
    const RP::Point palletPoints[3] = {RP::Point(corners[0u], false), RP::Point(corners[1u], false),
                                       RP::Point(corners[2u], false)};
    fault = cornersFault(palletPoints);
    if (!fault.empty()) {
      result["message"] = fault;
      return;
    }
    if (!RP::ProgramUtils::calcPnPPoint(*controller, point, &base, out, palletPoints)) {
      result["message"] = "The custom point calculation error! Singular pose or other error.";
      return;
    }
  } else if (!RP::ProgramUtils::calcPnPPoint(*controller, point, &base, out, nullptr)) {
    result["message"] = "Target point calculation error! Singular pose or other error.";
    return;
  }
  result["pnpPoint"] = pnpAnswer(out);
  result["message"] = kSuccess;
}

void TOLMGUISocket::checkPalletPoints(const Json::Value& params, Json::Value& result) {
  result["method"] = "checkPalletPoints";
  RP::PnPBase base;
  if (!_makePnPBaseForChecking(params, base)) {
    result["message"] = "Parsing Target Failed. Please Check Palletizing Parameters.";
    return;
  }
  // The pallet is read (a value of a wrong type ends in an error answer); the
  // answer then holds "method" alone.
  const Json::Value& pallet = params["target"]["pallet"];
  RP::Pallet read;
  for (Json::ArrayIndex i = 0; i < 3; ++i) read.points[i] = RP::Point(pallet["points"][i], false);
  read.palletizingOrder = pallet["palletizingOrder"].asInt();
  read.size[0] = sizeOf(pallet["size"][0u]);
  read.size[1] = sizeOf(pallet["size"][1u]);
  std::string fault = settingsFault(base);
  if (fault.empty()) fault = cornersFault(read.points);
  if (!fault.empty()) result["message"] = fault;
}

void TOLMGUISocket::getPalletPoints(const Json::Value& params, Json::Value& result) {
  result["method"] = "getPalletPoints";
  // What the last large answer left with the allocator goes back to the
  // system first.
  RP::releaseFreedMemory();
  RP::PnPBase base;
  if (!_makePnPBaseForChecking(params, base)) {
    result["message"] = "Parsing Target Failed. Please Check Palletizing Parameters.";
    return;
  }
  const Json::Value& settings = params["target"]["pallet"];
  RP::Pallet pallet;
  pallet.id = -1;
  pallet.size[0] = sizeOf(settings["size"][0u]);
  pallet.size[1] = sizeOf(settings["size"][1u]);
  pallet.palletizingOrder = settings["palletizingOrder"].asInt();
  for (Json::ArrayIndex i = 0; i < 3; ++i) pallet.points[i] = RP::Point(settings["points"][i], false);
  std::string fault = settingsFault(base);
  if (fault.empty()) fault = cornersFault(pallet.points);
  if (!fault.empty()) {
    result["message"] = fault;
    return;
  }
  if (!RP::ProgramUtils::checkPalletPoints(*controller, pallet, &base)) {
    result["message"] = "The Pallet Setting has invalid Approach and/or Retract Directions!";
    return;
  }
  std::vector<RP::PnPPoint> points;
  double frame[6] = {0, 0, 0, 0, 0, 0};
  const int code = RP::ProgramUtils::calcPalletPoints(*controller, pallet, &base, {}, points, frame);
  if (code != RP::ProgramUtils::PALLET_OK) {
    result["message"] = palletMessage(code);
    return;
  }
  Json::Value tref = array(frame, 3);
  for (int i = 3; i < 6; ++i) tref.append(frame[i] * kRadToDeg);
  result["palletTref"] = tref;
  Json::Value answers;  // null when there is no point
  for (const RP::PnPPoint& p : points) answers.append(pnpAnswer(p));
  result["pnpPoints"] = answers;
  result["message"] = kSuccess;
}

void TOLMGUISocket::checkConstVelMode(const Json::Value& params, Json::Value& result) {
  result["method"] = "checkConstVelMode";
  const Json::Value& moves = params["moveList"];
  if (moves.empty()) {
    result["message"] = "There is no move to check.";
    return;
  }
  // Only the first move is checked.
  const Json::Value& move = moves[0u];
  const int velLevel = move["boundary"]["velLevel"].asInt();
  const int accLevel = move["boundary"]["accLevel"].asInt();
  double tcp[6] = {0, 0, 0, 0, 0, 0};
  if (move.isMember("tcp")) readPose(move["tcp"], tcp);
  double frame[6] = {0, 0, 0, 0, 0, 0};
  if (move.isMember("refFrame")) readPose(move["refFrame"]["tref"], frame);
  TOLMMotion::WaypointOffset offset;
  offset.kind = TOLMMotion::WaypointOffset::REFERENCE_FRAME;
  if (move.isMember("offset")) {
    const Json::Value& o = move["offset"];
    const int kind = o["type"].asInt();
    if (kind == 0 || kind == 1) {
      offset.kind = kind;
      offset.x = o["pos"][0u].asDouble();
      offset.y = o["pos"][1u].asDouble();
      offset.z = o["pos"][2u].asDouble();
    } else {
      offset.kind = TOLMMotion::WaypointOffset::NONE;
    }
  }

  const Json::Value& wpList = params["wpList"];
  std::vector<TOLMMotion::Waypoint> waypoints;
  waypoints.reserve(wpList.size());
  for (const Json::Value& entry : wpList) {
    TOLMMotion::Waypoint w;
    w.id = entry["id"].asInt();
    // The record is packed: its members are written one by one, never
    // through a pointer.
    const Json::Value& q = entry["q"];
    if (q.isArray() && q.size() == 6)
      for (Json::ArrayIndex i = 0; i < 6; ++i) w.q[i] = q[i].asDouble() * kDegToRad;
    const Json::Value& p = entry["p"];
    if (p.isArray() && p.size() == 6) {
      double pose[6];
      readPose(p, pose);
      for (int i = 0; i < 6; ++i) w.p[i] = pose[i];
    }
    w.stopBlend = entry.isMember("stopBlend") ? entry["stopBlend"].asBool() : true;
    double radius = entry["blendRadius"].asDouble();
    if (!(radius > 0.0)) radius = 0.0;
    if (radius > 0.2) radius = 0.2;
    w.blendRadius = radius;
    w.type = TOLMMotion::Waypoint::ABSOLUTE;
    w.tBase = TOLMMotion::Waypoint::REFERENCE_FRAME;
    waypoints.push_back(w);
  }

  std::lock_guard<std::mutex> lock(constVelMutex);
  ZorvController& c = *controller;
  // The results are cleared on every way out.
  struct Reset {
    ZorvController& c;
    ~Reset() { c.resetCheckConstVelParam(); }
  } reset{c};
  c.checkConstVelWaypoint(waypoints, offset, tcp, frame, velLevel, accLevel, false);
  if (c.constVelCheckResult == 3)
    c.checkConstVelWaypoint(waypoints, offset, tcp, frame, c.constVelRecommendedVelLevel, c.constVelRecommendedAccLevel,
                            true);
  const int status = c.constVelCheckResult;
  Json::Value warnings;  // null when every list is empty
  if (status == 2) {
    if (!c.constVelWarningList.empty()) warnings["wpList"] = indexList(c.constVelWarningList);
  } else {
    if (!c.constVelIntervalList.empty()) warnings["intervalList"] = indexList(c.constVelIntervalList);
    if (!c.constVelBlendList.empty()) warnings["wpList"] = indexList(c.constVelBlendList);
  }
  result["result"] = status;
  result["warningList"] = warnings;
  result["boundary"]["velLevel"] = c.constVelRecommendedVelLevel;
  result["boundary"]["accLevel"] = c.constVelRecommendedAccLevel;
  result["message"] = kSuccess;
}

}  // namespace HRI
}  // namespace TOLMZorv
