#pragma once
// The collision-tuning program: plays the taught motions of a pendant program
// five times, at velocity levels 1, 3, 5, 7 and 9, while its tuner records
// how far the joints lag and how large the external-torque estimate gets, and
// then has the tuner compute the six joints' collision thresholds. Its
// Builder keeps only the moves and loops of the program JSON (every loop runs
// once, every other command is disabled).
//
// Every run leaves the controller's collision sensitivity at 3 (and rewrites
// the sensitivity file), whatever it was before; during the run it is 6.
//
// Threads. The run is on the program's own thread at default priority.
// handleCtrlEvent comes on the bus's threads, the stops and the setters on
// callers' threads; they meet in the atomic running and tuning flags. A level
// is started under `stepMutex` (see Program.h), so a stop either prevents it
// or ends it. pauseByCollision (the real-time cycle's collision reaction)
// and a stop from the real-time cycle (its other reactions) never wait. Callers of the program manager hold its
// reference right while they use the program.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "programs/Program.h"
#include "services/tuning/CollisionThresholdTuner.h"

namespace TOLMZorv {
namespace Service {
namespace AutoTuning {

class CollisionThresholdTuningProgram : public HRI::RobotProgram::Program {
 public:
  class Builder;

  /// Velocity levels of the five passes.
  static constexpr int kPasses = 5;

  CollisionThresholdTuningProgram() = default;
  ~CollisionThresholdTuningProgram() override;

  // --- run control --------------------------------------------------------------
  /// False without a controller, while the arm moves, without top-level
  /// commands, or while a run is active; otherwise starts the tuning run.
  bool execute() override;
  void pause() override { stop(); }
  /// Ends the tuning like a stop, without waiting (real-time thread).
  void pauseByCollision() override;
  void resume() override { stop(); }
  bool stop() override;
  int stopSafe() override { return stopEmergency(); }
  int stopEmergency() override;
  void finish() override;
  bool restart() override;
  /// When this program is the manager's current one, releases it there (the
  /// caller holds the reference right and does not use the program after).
  bool release() override;
  void setController(ZorvController* controller) override;
  void setShmemManager(TOLMFramework::ShmemManager* shmemManager) override;
  bool isRunning() const override { return tuning.load(); }
  bool isPaused() const override { return false; }
  int getRunningState() const override { return tuning.load() ? 1 : 0; }
  void handleCtrlEvent(Events::_Event& event) override;
  /// The base's, then the boundary levels saved when the run began.
  void recoverConfiguration() override;
  void _runProgram() override;
  void _publishProgramStateChangedEvent() override;

  // --- settings and result ------------------------------------------------------
  /// One limit per constant-velocity move, in move order; an empty list keeps
  /// the stored one.
  void setConstVel(const std::vector<int>& levels);
  /// 0 (factor 1.5), 1 (1.4), 2 (1.3); clamped.
  int setPrecisionLevel(int level);
  /// CollisionThresholdTuner::SpaceOption; clamped to 0..2.
  int setSpaceOption(int option);
  /// The 6 x 8 thresholds of the last successful run, else null.
  const double (*getThresholdResults() const)[CollisionThresholdTuner::kValues];
  bool hasResult() const { return resultPresent.load(); }

  /// Sets the boundary levels of every move for pass level `v`.
  void _setVelocityLevel(int v);
  /// Keeps home, zero, joint and task moves, runs every loop once and
  /// disables everything else, through the whole tree.
  static void _disableCommandsForTuning(const std::vector<HRI::RobotProgram::Command*>& commands);

  // --- data model -----------------------------------------------------------------
  CollisionThresholdTuner tuner;
  CollisionThresholdTuner::Results results = {};
  int32_t precisionLevel = 2;
  int32_t spaceOption = CollisionThresholdTuner::kJointAndTask;
  std::atomic<bool> tuning{false};
  std::atomic<bool> resultPresent{false};
  std::vector<int32_t> constVelLevels;
  int32_t savedJointVelLevel = 0;
  int32_t savedJointAccLevel = 0;
  int32_t savedTaskVelLevel = 0;
  int32_t savedTaskAccLevel = 0;

 private:
  /// Starts one pass of the command tree unless the tuning was stopped; false
  /// when it was.
  bool _beginPass();
};

/// Builds tuning programs from pendant program JSON ("wpList", "moveList",
/// "program"). Never throws: a failure is null with the reason in `error`.
class CollisionThresholdTuningProgram::Builder {
 public:
  /// `constVelLevels` receives, in move order, the velocity level of each
  /// constant-velocity move (-1 when it gives none).
  static CollisionThresholdTuningProgram* createTuningProgram(const Json::Value& json, std::string& error,
                                                              std::vector<int>& constVelLevels);
  /// From JSON text (comments allowed); text that does not parse gives null
  /// and leaves `error` as it was.
  static CollisionThresholdTuningProgram* createTuningProgram(const std::string& text, std::string& error,
                                                              std::vector<int>& constVelLevels);
};

}  // namespace AutoTuning
}  // namespace Service
}  // namespace TOLMZorv
