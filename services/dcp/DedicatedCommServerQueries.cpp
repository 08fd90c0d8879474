// Rows of the command table that read the robot's state, the smart IO image
// and the direct variables, and those that build the temporary program.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "programs/ProgramLimits.h"
#include "services/dcp/DedicatedCommServer.h"
#include "services/dcp/DedicatedProgramCalls.h"

namespace TOLMZorv {
namespace Service {

namespace SD = SharedData;

namespace {
constexpr double kRadToDeg = 57.29577951308232;

/// Six values into the answer, the last three (or all) scaled to degrees.
void putSix(DcpData& a, const double* v, int firstAngle, int& answerSize) {
  for (int i = 0; i < 6; ++i) a.put<double>(8 * i, v[i] * (i >= firstAngle ? kRadToDeg : 1.0));
  answerSize = 48;
}

/// Task vectors are kept (u, v, w, x, y, z); the wire wants x, y, z first.
void putTask(DcpData& a, const double* uvwxyz, int& answerSize) {
  const double v[6] = {uvwxyz[3], uvwxyz[4], uvwxyz[5], uvwxyz[0], uvwxyz[1], uvwxyz[2]};
  putSix(a, v, 3, answerSize);
}

/// Width of a variable type: 0 for a type that is not served.
int variableWidth(int32_t type) {
  switch (type) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    case 4: return 4;
    case 5: return 8;
    case 10: return 2;
    default: return 0;
  }
}
}  // namespace

// ---- status bytes, settings, robot state, sensors ----------------------------------

int DedicatedCommServer::_dispatchQueries(int cmdId, int& answerSize, Data& answer, const Snapshot& s, bool& handled) {
  handled = true;
  ZorvController& c = *controller;
  const uint8_t* control = reinterpret_cast<const uint8_t*>(&s.control);
  double v[6] = {0, 0, 0, 0, 0, 0};
  auto byteAnswer = [&](uint8_t b) {
    answer.byte[0] = b;
    answerSize = 1;
    return DCP_OK;
  };
  auto intAnswer = [&](int32_t i) {
    answer.put<int32_t>(0, i);
    answerSize = 4;
    return DCP_OK;
  };
  auto doubleAnswer = [&](double d) {
    answer.put<double>(0, d);
    answerSize = 8;
    return DCP_OK;
  };
  if (cmdId >= CMD_IS_READY && cmdId <= CMD_IS_IN_RESETTING) return byteAnswer(control[cmdId - CMD_IS_READY]);
  switch (cmdId) {
    case CMD_IS_CONTROL_TASK_RUNNING: return byteAnswer(s.robot.controlTaskRunning);
    case CMD_IS_DIRECT_TEACHING: return byteAnswer(s.control.isDirectTeaching);
    case CMD_IS_TEACHING_STATE: return byteAnswer(s.control.isTeachingState);
    case CMD_IS_PROGRAM_RUNNING: return byteAnswer(s.robot.programState != 0 ? 1 : 0);
    case CMD_IS_PROGRAM_PAUSED: return byteAnswer(s.robot.programState == 2 ? 1 : 0);
    case CMD_IS_PENDANT_CONNECTED: return byteAnswer(s.robot.pendantConnected);
    case CMD_GET_DEFAULT_TCP:
      c.getDefaultTCP(v);
      putSix(answer, v, 3, answerSize);
      return DCP_OK;
    case CMD_GET_TCP_COMPENSATION:
      c.getTCPCompensation(v);
      putSix(answer, v, 3, answerSize);
      return DCP_OK;
    case CMD_GET_REFERENCE_FRAME: {
      int type = 0;
      double points[3][3] = {};
      c.getReferenceFrame(type, points, v);
      putSix(answer, v, 3, answerSize);
      return DCP_OK;
    }
    case CMD_GET_COLLISION_LEVEL: return intAnswer(c.collisionLevel.load());
    case CMD_GET_JOINT_BOUNDARY_LEVEL: return intAnswer(c.jointVelLevel.load());
    case CMD_GET_TASK_BOUNDARY_LEVEL: return intAnswer(c.taskVelLevel.load());
    case CMD_GET_JOINT_WAYPOINT_TIME: return doubleAnswer(c.defaultJointWaypointTime.load());
    case CMD_GET_TASK_WAYPOINT_TIME: return doubleAnswer(c.defaultTaskWaypointTime.load());
    case CMD_GET_JOG_FRAME: return intAnswer(c.jogFrame.load());
    case CMD_GET_JOINT_BLEND_RADIUS: return doubleAnswer(c.defaultJointBlendRadius.load() * kRadToDeg);
    case CMD_GET_TASK_BLEND_RADIUS: return doubleAnswer(c.defaultTaskBlendRadius.load());
    case CMD_GET_CONTROL_TIME: return doubleAnswer(c.time.load());
    case CMD_GET_CONTROL_MODE: return intAnswer(c.cmode.load());
    case CMD_GET_SERVO_STATE:
      for (int j = 0; j < 6; ++j) {
        answer.byte[j] = c.robot.servo[j].load() != 0 ? 1 : 0;
        answer.byte[6 + j] = static_cast<uint8_t>(c.robot.brake[j].load() & 0xFF);
      }
      answerSize = 12;
      return DCP_OK;
    // The arm as the cycle published it at its last tick.
    case CMD_GET_JOINT_POSITION: putSix(answer, c.reported.load().q, 0, answerSize); return DCP_OK;
    case CMD_GET_JOINT_VELOCITY: putSix(answer, c.reported.load().qdot, 0, answerSize); return DCP_OK;
    case CMD_GET_JOINT_TORQUE: putSix(answer, c.reported.load().tau, 6, answerSize); return DCP_OK;
    case CMD_GET_TASK_POSITION: putTask(answer, c.reported.load().p, answerSize); return DCP_OK;
    case CMD_GET_TASK_VELOCITY: putTask(answer, c.reported.load().pdot, answerSize); return DCP_OK;
    case CMD_GET_LAST_EMERGENCY: {
      SD::RobotEmergencySharedData e = SD::noEmergencyRecord();
      if (shmemManager && shmemManager->data && shmemManager->size > 0x6112F)
        std::memcpy(&e, shmemManager->data + SD::kEmergencyOffset, sizeof e);
      answer.put<int32_t>(0, e.code);
      for (int i = 0; i < 3; ++i) answer.put<int32_t>(4 + 4 * i, e.args[i]);
      for (int i = 0; i < 3; ++i) answer.put<double>(16 + 8 * i, e.values[i]);
      answerSize = 40;
      return DCP_OK;
    }
    case CMD_GET_FT_SENSOR0_RAW:
    case CMD_GET_FT_SENSOR0_VALUE:
    case CMD_GET_FT_SENSOR1_RAW:
    case CMD_GET_FT_SENSOR1_VALUE: {
      SD::FTSensorRecord r;
      std::memset(&r, 0, sizeof r);
      if (shmemManager && shmemManager->data && shmemManager->size > 0x381077)
        std::memcpy(&r, shmemManager->data + SD::kFTSensorOffset, sizeof r);
      const SD::FTSensorRecord::Sensor& sensor = r.sensor[cmdId >= CMD_GET_FT_SENSOR1_RAW ? 1 : 0];
      const bool raw = cmdId == CMD_GET_FT_SENSOR0_RAW || cmdId == CMD_GET_FT_SENSOR1_RAW;
      for (int i = 0; i < 6; ++i) {
        if (raw)
          answer.put<int32_t>(4 * i, static_cast<int32_t>(sensor.raw[i]));  // widened with its sign
        else
          answer.put<double>(8 * i, sensor.value[i]);
      }
      answerSize = raw ? 24 : 48;
      return DCP_OK;
    }
    default: handled = false; return DCP_OK;
  }
}

// ---- smart IO ------------------------------------------------------------------------

int DedicatedCommServer::_dispatchIO(int cmdId, int dataSize, const Data& request, int& answerSize, Data& answer,
                                     bool& handled) {
  handled = true;
  HRI::SmartIOManager& io = *HRI::SmartIOManager::getInstance();
  // Indices are tested as unsigned: a negative one is out of range.
  const uint32_t index = request.get<uint32_t>(0);
  switch (cmdId) {
    case CMD_GET_SMART_DI:
    case CMD_GET_SMART_DO:
      if (dataSize != 4) return ERR_DATA_SIZE;
      if (index > 31) return ERR_ARGUMENT;
      answer.byte[0] =
          (cmdId == CMD_GET_SMART_DI ? io.getSmartDI(static_cast<int>(index)) : io.getSmartDO(static_cast<int>(index)))
              ? 1
              : 0;
      answerSize = 1;
      return DCP_OK;
    case CMD_GET_SMART_DIS:
    case CMD_GET_SMART_DOS:
      for (int i = 0; i < 32; ++i)
        answer.byte[i] = (cmdId == CMD_GET_SMART_DIS ? io.getSmartDI(i) : io.getSmartDO(i)) ? 1 : 0;
      answerSize = 32;
      return DCP_OK;
    case CMD_SET_SMART_DO:
      if (dataSize != 5) return ERR_DATA_SIZE;
      if (index > 31) return ERR_ARGUMENT;
      io.setSmartDO(static_cast<int>(index), request.byte[4] != 0);
      return DCP_OK;
    case CMD_SET_SMART_DOS:
      if (dataSize != 32) return ERR_DATA_SIZE;
      for (int i = 0; i < 32; ++i) io.setSmartDO(i, request.byte[i] != 0);
      return DCP_OK;
    case CMD_GET_SMART_AI:
    case CMD_GET_SMART_AO:
      if (dataSize != 4) return ERR_DATA_SIZE;
      if (index > 3) return ERR_ARGUMENT;
      answer.put<int32_t>(0, static_cast<int32_t>(cmdId == CMD_GET_SMART_AI ? io.getSmartAI(static_cast<int>(index))
                                                                            : io.getSmartAO(static_cast<int>(index))));
      answerSize = 4;
      return DCP_OK;
    case CMD_SET_SMART_AO:
      if (dataSize != 8) return ERR_DATA_SIZE;
      if (index > 3) return ERR_ARGUMENT;
      io.setSmartAO(static_cast<int>(index), static_cast<uint16_t>(request.get<uint32_t>(4) & 0xFFFF));
      return DCP_OK;
    default: handled = false; return DCP_OK;
  }
}

// ---- direct variables and Modbus registers ------------------------------------------------

int DedicatedCommServer::_dispatchVariables(int cmdId, int dataSize, const Data& request, int& answerSize, Data& answer,
                                            bool& handled) {
  handled = true;
  const bool many = cmdId == CMD_GET_VARIABLES || cmdId == CMD_SET_VARIABLES;
  const bool write = cmdId == CMD_SET_VARIABLE || cmdId == CMD_SET_VARIABLES;
  if (cmdId != CMD_GET_VARIABLE && !many && !write) {
    handled = false;
    return DCP_OK;
  }
  const int head = many ? 12 : 8;
  if (write) {
    if (dataSize >= 0 && dataSize <= head) return ERR_DATA_SIZE;
  } else if (dataSize != head) {
    return ERR_DATA_SIZE;
  }
  const int32_t type = request.get<int32_t>(0);
  const int32_t address = request.get<int32_t>(4);
  const int32_t count = many ? request.get<int32_t>(8) : 1;
  if (static_cast<uint32_t>(address) > 999) return ERR_VARIABLE_ADDRESS;
  if (many) {
    if (count < 1 || count > 20) return ERR_VARIABLE_RANGE;
    if (address + count > 1000) return ERR_VARIABLE_RANGE;
  }
  const int width = variableWidth(type);
  if (width == 0) return ERR_ARGUMENT;
  if (write && dataSize - head != count * width) return ERR_VALUE_SIZE;

  try {
    for (int i = 0; i < count; ++i) {
      const int a = address + i;
      uint8_t* slot = write ? const_cast<uint8_t*>(request.byte) + head + i * width : answer.byte + i * width;
      if (type == 10) {
        if (!modbusTCPConnector) return ERR_SERVICE_REFUSED;
        uint16_t reg = 0;
        if (write) {
          std::memcpy(&reg, slot, 2);
          const HRI::ModbusResult r = modbusTCPConnector->write(a, reg);
          // A write that went out and was not confirmed may have been carried
          // out (a stalled server does so once it runs again): "refused" would
          // have a cell controller retry it and apply it twice. It is answered
          // as not confirmed in time instead.
          if (HRI::modbusOutcomeUnknown(r)) {
            std::printf("DedicatedCommServer : Modbus register %d: write not confirmed (%s); answered 8\n", a,
                        HRI::modbusResultText(r));
            return ERR_TIMEOUT;
          }
          if (r != HRI::ModbusResult::kOk) return ERR_SERVICE_REFUSED;
        } else {
          if (!modbusTCPConnector->readRegister(a, reg, true)) return ERR_SERVICE_REFUSED;
          std::memcpy(slot, &reg, 2);
        }
        continue;
      }
      if (!directVariableManager) return ERR_SERVICE_REFUSED;
      SharedData::DirectVariableManager& m = *directVariableManager;
      void* var = nullptr;
      switch (type) {
        case 0: var = &m.byteVar(a); break;
        case 1: var = &m.wordVar(a); break;
        case 2: var = &m.dwordVar(a); break;
        case 3: var = &m.lwordVar(a); break;
        case 4: var = &m.floatVar(a); break;
        default: var = &m.doubleVar(a); break;
      }
      if (write)
        std::memcpy(var, slot, static_cast<size_t>(width));
      else
        std::memcpy(slot, var, static_cast<size_t>(width));
    }
  } catch (const std::exception& e) {
    std::printf("DedicatedCommServer : variable access failed: %s\n", e.what());
    return ERR_SERVICE_REFUSED;
  }
  if (!write) answerSize = count * width;
  return DCP_OK;
}

// ---- the temporary program ---------------------------------------------------------

namespace {

// A row of the temporary program is checked before it is written: a value
// that is not a finite number would make program text that does not parse
// (so 510 would load nothing, silently), and a joint target outside the
// software range, a digital output outside the image or a negative wait a
// row the program cannot carry out when it runs. Those are refused with 11
// and the program stays as it was. A move's level is not refused: the text
// takes it limited to 1 to 9, as clients expect. A move or tool row whose data
// is not the row's size was once answered as accepted and dropped: it is
// refused with 12.
bool jointTargetInRange(const double* q) {
  for (int j = 0; j < 6; ++j)
    if (!SettingRanges::isJointTargetDeg(j, q[j])) return false;
  return true;
}

bool allFinite(const double* v) {
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

int DedicatedCommServer::_dispatchTempProgram(int cmdId, int dataSize, const Data& request, bool& handled) {
  handled = true;
  double v[6];
  for (int i = 0; i < 6; ++i) v[i] = request.get<double>(8 * i);
  const int32_t level = request.get<int32_t>(48);
  switch (cmdId) {
    case CMD_INIT_PROGRAM: tempProgram.initProgram(); break;
    case CMD_ADD_MOVE_HOME: tempProgram.addMoveHome(); break;
    case CMD_ADD_JOINT_MOVE_TO:
      if (dataSize != 52) return ERR_DATA_SIZE;
      if (!jointTargetInRange(v)) return ERR_ARGUMENT;
      tempProgram.addJointMoveTo(v, level);
      break;
    case CMD_ADD_TASK_MOVE_TO:
    case CMD_ADD_TASK_MOVE_BY:
      if (dataSize != 52) return ERR_DATA_SIZE;
      if (!allFinite(v)) return ERR_ARGUMENT;
      if (cmdId == CMD_ADD_TASK_MOVE_TO)
        tempProgram.addTaskMoveTo(v, level);
      else
        tempProgram.addTaskMoveBy(v, level);
      break;
    case CMD_ADD_WAIT: {
      const double seconds = request.get<double>(0);
      // Beyond the longest wait a program may hold, the load (510) would
      // refuse the whole program: the row is refused instead.
      if (!(seconds >= 0.0 && HRI::RobotProgram::ProgramLimits::isWaitTime(seconds))) return ERR_ARGUMENT;
      tempProgram.addWait(seconds);
      break;
    }
    case CMD_ADD_DO_SET: {
      const int32_t index = request.get<int32_t>(0);
      if (index < 0 || index >= HRI::SmartIOManager::kDOCount) return ERR_ARGUMENT;
      tempProgram.addDOSet(index, request.byte[4] != 0);
      break;
    }
    case CMD_ADD_TOOL_COMMAND:
      if (dataSize != 8) return ERR_DATA_SIZE;
      tempProgram.addToolCommand(request.get<int32_t>(0), request.get<int32_t>(4));
      break;
    case CMD_END_PROGRAM:
      tempProgram.endProgram();
      // The load's result shows in the program state, not in the answer.
      ProgramCalls::loadDruxoProgram(tempProgram.programText.data(), static_cast<int>(tempProgram.programText.size()),
                                     tempProgram.loadMessage);
      break;
    case CMD_CLEAR_PROGRAM: tempProgram.clearProgram(); break;
    default: handled = false; break;
  }
  return DCP_OK;
}

}  // namespace Service
}  // namespace TOLMZorv
