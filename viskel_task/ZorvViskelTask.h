#pragma once
// The simulation and graphics streaming task. Every period it copies the
// control task's joint state and robot status bytes from "zorvSHM", keeps its
// own Zorv7 model in step with that joint state and, while the simulation
// client is ready, sends the seven body poses, forwards the client's key as a
// short command through "zorvShortCmd" and applies the client's forces and
// moments to the model's bodies. A graphics client is served the TCP and
// reference frames on request.
//
// "zorvShortCmd" (2 bytes): byte 0 the key, byte 1 the pending flag. This task
// writes the key first, then 1 into the flag; the control task takes the key
// and writes 0. A key written while the previous one is pending replaces it.
#include <cstdint>
#include <memory>

#include "control_task/records/RobotSharedData.h"
#include "foundation/model/Zorv7.h"
#include "framework/AbstractTask.h"
#include "framework/ShmemManager.h"
#include "viskel_task/GraphicsSocketZorv.h"
#include "viskel_task/SimulationSocketZorv.h"

class ZorvViskelTask : public TOLMFramework::AbstractTask {
 public:
  static constexpr int kSimulationPort = 2001;
  static constexpr int kGraphicsPort = 4001;
  /// Environment variables that move the two servers to other ports (for a
  /// second installation on one machine, and for tests run by the host).
  static constexpr const char* kSimulationPortVariable = "ZORV_VISKEL_SIM_PORT";
  static constexpr const char* kGraphicsPortVariable = "ZORV_VISKEL_GRAPHICS_PORT";
  /// Body indices announced in the simulation handshake.
  static const int32_t _bodyIndexArray[7];

  /// Ports 2001 and 4001 unless the environment names others; the host builds
  /// the task this way.
  ZorvViskelTask();
  /// Ports given by the caller (0: any free port).
  ZorvViskelTask(int simulationPort, int graphicsPort);
  ~ZorvViskelTask() override;

  /// Starts both servers; the host ignores the outcome, configured() keeps it.
  void configure() override;
  void execute() override;
  void cleanup() override;

  /// Starts the simulation server, then the graphics server: false (with the
  /// reason printed) when either cannot listen.
  bool startServers();
  bool configured() const { return configured_; }
  int simulationPort() const { return simulationPort_; }
  int graphicsPort() const { return graphicsPort_; }

  /// simulationClientReady was set to 1 by this task and not cleared since.
  bool readyReported = false;
  /// Data of "zorvShortCmd"; null when the block could not be bound, and then
  /// no key is written anywhere.
  unsigned char* shortCmd = nullptr;
  /// Last copies of the control record and the robot status bytes.
  TOLMZorv::SharedData::RobotControlSharedData controlCopy;
  TOLMZorv::SharedData::RobotStatusRecord statusCopy;
  /// "zorvSHM"; null when it could not be bound (the task then stops itself in
  /// its first period).
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  TOLMZorv::Zorv7 model;
  SimulationSocketZorv simulationServer;
  GraphicsSocketZorv graphicsServer;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  void writeSimulationClientReady(unsigned char value);
  void applyClientForces();

  int simulationPort_;
  int graphicsPort_;
  bool configured_ = false;
  /// The last consistent copy of the simulation server's force records.
  SimulationSocketZorv::ForceRecords forces_;
};
