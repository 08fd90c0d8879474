#pragma once
// The arm controller. The control task holds exactly one, calls
// reflectJointState and update on its real-time thread every period, and hands
// its address to every service, which calls the commands from its own thread
// and reads the public members directly.
//
// Threads. The cycle owns the controller's state and depends on no client.
// Clients read what the cycle publishes (atomics, `reported`), and what they
// change reaches the cycle as a body it runs itself: a command posts its body
// (onCycle) and the cycle takes it at its next tick boundary, before the law,
// without waiting for anything; the command answers once the body has run.
// `commandMutex` orders the commands among themselves only. Long work
// (planning, parsing, files, copying an external trajectory) runs on the
// caller's thread before or after its body, while the cycle holds the arm.
// While no cycle runs (before start, after stop, or on the thread that ticks
// in lock-step tests), the body runs on the caller's thread with the state
// claimed (`cycleState`); a tick that finds it claimed runs without the law,
// commanding a torque from values it owns (gravity, and a braking of the
// measured velocity), and a run of such ticks stops the arm.
// The stops (emergency, exception, safe, slow), the servo switch-off and the
// hold reset never wait for a command: from any thread they post a request
// (a count per kind, lock-free, nothing allocated, no command lock), and the
// next tick applies every posted request first, before a command's body and
// the law. A client's stop then waits a few periods at most for the cycle's
// answer (turnTimeout; CMD_ACCEPTED, still posted, when the cycle is late);
// where no cycle runs elsewhere it is applied on the caller's thread when the
// state is free. On the real-time thread (the control task's safety
// reactions, and the program reactions they call) a stop claims the state
// once and applies it, or posts it when the state is not free; an emergency
// stop switches the drives off (servos off, brakes on) at once in either
// case, and so does a tick that finds an emergency stop posted and the state
// not free. getCurrentTargetWaypoint on the real-time thread reads the last
// tick's value when the state is not free. The cycle takes no lock a client
// can hold.
//
// Units: rad, rad/s, m, s, N·m. Joint vectors: joint 1 first. Task vectors:
// (roll, pitch, yaw, x, y, z), the order of CompositeHTransformTaskPosition's
// asVector. Task velocity pairs: angular (TCP frame) first, then linear
// (reference frame).
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include <Poco/Timestamp.h>
#include <Eigen/Core>

#include "controller/CarriedTorque.h"
#include "controller/ControllerParameterFiles.h"
#include "controller/ControllerTypes.h"
#include "controller/ExternalTrajectoryPlayer.h"
#include "controller/JointFriction.h"
#include "controller/ParameterBounds.h"
#include "controller/ReferenceFrameRaw.h"
#include "controller/SingularityMeasure.h"
#include "controller/Waypoint.h"
#include "controller/ZorvControllerFoundation.h"
#include "framework/EventGenerator.h"
#include "platform/RealtimeThread.h"
#include "platform/SeqLock.h"

namespace TOLMZorv {

class ZorvController {
 public:
  using Vector6d = Eigen::Matrix<double, 6, 1>;
  using Matrix6d = Eigen::Matrix<double, 6, 6>;
  using TaskPosition = TOLMFoundation::CompositeHTransformTaskPosition;
  using TaskVelocity = TOLMFoundation::CompositeHTransformTaskVelocity;

  /// Capacity of the path-point store and of every interpolator, in points.
  static constexpr int MAX_WAYPOINTS = 500;

  /// First-order filter y = b0·x + b1·x_prev − a1·y_prev of one joint's
  /// observer residual (pass-through as constructed).
  struct ResidualFilter {
    double a1 = 0.0, b0 = 1.0, b1 = 0.0;
    double xPrev = 0.0, yPrev = 0.0;
    double filter(double x) {
      const double y = b0 * x + b1 * xPrev - a1 * yPrev;
      xPrev = x;
      yPrev = y;
      return y;
    }
  };

  /// Applied or reserved tool centre point, relative to the flange.
  struct TCPSetting {
    bool compensated = false;
    double defaultTcp[6] = {0, 0, 0, 0, 0, 0};    ///< x, y, z (m), u, v, w (rad)
    double compensation[6] = {0, 0, 0, 0, 0, 0};  ///< same units, added when compensated
  };

  /// Applied or reserved reference frame.
  struct ReferenceFrameSetting {
    int32_t type = 0;  ///< 0 base, 1 direct, 2 planar, 3 circular
    LieGroup::HTransform frame = LieGroup::HTransform(Eigen::Matrix4d::Identity());
    double points[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  ///< teaching points, m
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  ZorvController();
  ~ZorvController();
  ZorvController(const ZorvController&) = delete;
  ZorvController& operator=(const ZorvController&) = delete;

  // --- start-up and the real-time entry points -------------------------------
  void initController();
  void setPeriod(double T);
  void turnOnServo();
  /// Servos off: posted like a stop, the next tick writes the zero torque.
  void turnOffServo();
  bool checkServoOn() const;
  /// RT: forward kinematics, velocities and Jacobian of the live model from the
  /// q and qdot the control task has just written.
  void reflectJointState();
  /// RT: one compute cycle at tick time t (s), then `time` = t.
  void update(double t);
  /// The hold reset (the measured position held, the integrals cleared):
  /// posted like a stop and applied by the next tick before its law, so it
  /// is never dropped. CMD_ACCEPTED.
  int resetQZero();
  /// RT: joint i's hold position (a disabled drive); what it carries stays.
  void resetQZero(int i);

  bool isTargetReached();
  /// Index of the waypoint the running (or last stopped) move heads for. On
  /// the real-time thread, while a command holds the cycle's lock: the value
  /// of the last tick.
  int getCurrentTargetWaypoint();
  bool isAroundSingular(int kind);
  void publishMotionEvent(int phase, int mode, int prevMode);

  // --- control laws (RT) ------------------------------------------------------
  void control(int mode, int prevMode);

  // --- trajectory evaluation and external trajectories -----------------------
  int traj(double t, int mode);
  int extMove(const TOLMMotion::AbstractInterpolationData* data, bool unused = false);
  int extJointMove(const TOLMMotion::JointInterpolationData<6>* data, bool unused = false);
  int extTaskMove(const TOLMMotion::TaskInterpolationData* data, bool unused = false);

  // --- stops, direct teaching, selections, jogs, keys -------------------------
  int stopEmergency();
  int stopException();
  int stopSafe();
  int stopSlow(double T);
  int stopSlow();
  int switchDirectTeaching();
  bool isNeedRecoverJointOverRange();
  int selectJoint(int i);
  int selectJoints(int i);
  int selectAxis(int key);
  int jointJogMove(const double* v, double accTime);
  int jointJogStop(double accTime);
  int taskJogMove(const double* v, double accTime, int frame);
  int taskJogStop(double accTime);
  int jogStop(double accTime);
  int switchTaskCtrlMode();
  int taskJogMoveSelected(int key);
  int kbCommand(unsigned char key);
  int command(const short& code, const int& arg);
  int command(const short& code, const float& arg);

  // --- waypoint moves, motion limits, blend radii and waypoint times --------
  // Waypoint moves: each plans the whole trajectory in the caller's thread and
  // switches the control mode last. Acceptance and planning of all of them (and
  // the limit setters, whose values planning reads) are serialised by
  // `waypointMoveMutex`; the real-time cycle never takes it. Times in s; a time
  // of 0 or less in a shortcut stands for the default waypoint time.

  /// Joint waypoint move: mode 0 time-based (control mode 9), any other mode a
  /// blended path (control mode 1). The last argument is not used.
  int jointMove(const TOLMMotion::WaypointRequest& request, int mode, int unused = 0);
  /// Task waypoint move: mode 0 time-based (10); mode 1 with bit 1 of `flags`
  /// constant velocity (15); otherwise a blended path (2).
  int taskMove(const TOLMMotion::WaypointRequest& request, int mode, TOLMMotion::WaypointOffset offset, int flags = 0);
  int jointMoveTo(const double* q, double time, int mode);   ///< q: rad
  int jointMoveBy(const double* dq, double time, int mode);  ///< dq: rad
  int jointMoveHome(double time, int mode);
  int jointMoveZero(double time, int mode);
  int jointMoveToAngle(double degrees, double time, int mode);  ///< selected joints
  int jointMoveByAngle(double degrees, double time, int mode);  ///< selected joints
  int jointMoveStep(bool positive, int mode);                   ///< selected joints by 15°
  /// pose: x, y, z (m), u, v, w (rad); frame 0 reference frame, 1 TCP, other: `jogFrame`.
  int taskMoveTo(const double* pose, double time, int mode, int frame);
  int taskMoveBy(const double* delta, double time, int mode, int frame);
  int taskMoveHome(double time, int mode);
  int taskMoveXYZBy(const double* xyz, double time, int mode, int frame);
  int taskMoveUVWBy(const double* uvw, double time, int mode, int frame);
  /// Selected task axes by 0.05 m ('%' −, '\'' +) or 15° ('&' +, '(' −).
  int taskMoveStep(int key, int mode);
  /// Brings joints at or beyond the software range back inside it (mode 11).
  int recoverJointOverRange();
  /// Turns the tool to a fixed orientation, keeping the TCP position (mode 2).
  int alignToHorizontal(double unused = 0.0);
  int alignToVertical(double unused = 0.0);

  /// Default segment times, clamped to 0.5 .. 60 s.
  void setJointWaypointTime(double time);
  void setTaskWaypointTime(double time);
  /// Joint limits, rad/s and rad/s², joint 1 first.
  void setJointBoundaryCond(std::array<double, 6> velocity, std::array<double, 6> acceleration);
  /// Levels 1 (slowest) to 9 (fastest) of the joint limit tables.
  void setJointBoundaryCondLevel(int velocityLevel, int accelerationLevel);
  /// Task limits: m/s, rad/s, m/s², rad/s², each clamped to its range.
  void setTaskBoundaryCond(double linearVelocity, double angularVelocity, double linearAcceleration,
                           double angularAcceleration);
  void setTaskBoundaryCondLevel(int velocityLevel, int accelerationLevel);
  void setBoundaryCondLevel(int jointLevel, int taskLevel);
  /// Default blend radii that callers put into their waypoints: rad, m.
  void setDefaultJointBlendRadius(double radius);
  void setDefaultTaskBlendRadius(double radius);

  /// Joint limits of the blended joint moves, rad/s and rad/s² (written under
  /// `waypointMoveMutex`).
  double jointVelLimits[6] = {0, 0, 0, 0, 0, 0};
  double jointAccLimits[6] = {0, 0, 0, 0, 0, 0};
  /// Task limits of the blended and constant-velocity task moves.
  std::atomic<double> taskVelLimit{0.0};             ///< m/s
  std::atomic<double> taskAngVelLimit{0.0};          ///< rad/s
  std::atomic<double> taskAccLimit{0.0};             ///< m/s²
  std::atomic<double> taskAngAccLimit{0.0};          ///< rad/s²
  std::atomic<double> defaultJointBlendRadius{0.0};  ///< rad
  std::atomic<double> defaultTaskBlendRadius{0.0};   ///< m
  /// Serialises acceptance and planning of the waypoint moves and the limit
  /// setters; taken before `commandMutex`, never by the real-time cycle.
  std::recursive_mutex waypointMoveMutex;

  // --- data model (declaration order of the controller's record) -------------
  bool initialized = false;
  /// The live arm model: q, qdot written by the control task, tau (the torque
  /// command, N·m) by the control laws; servo and brake states; tool and
  /// reference transforms.
  Zorv7 robot;
  /// Scratch model for kinematics off the real-time path. The tool, home and
  /// mount-angle updates rewrite it under `taskKinematicsSimMutex` (the
  /// scratch lock): copy it with scratchModel(), never directly.
  Zorv7 robotSim;
  /// A tool change on its way into the joint law: the last body of `robot`
  /// goes from `from` to `to` over kToolBlendTime, a step each cycle
  /// (_blendTool), so that the law's gravity and inertia terms never jump.
  /// Cycle lock.
  struct ToolBlend {
    TOLMFoundation::Inertia from, to;
    double start = -1.0;  ///< controller time of the first step, s; -1 until the cycle takes it
    bool active = false;
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  } toolBlend;
  static constexpr double kToolBlendTime = 1.0;  ///< s
  /// Controller time, s: the previous tick's time during a cycle.
  std::atomic<double> time{0.0};
  double period = 0.0;
  double doublePeriod = 0.0;
  std::atomic<int> cmode{CMODE_DIRECT_TEACHING};
  Poco::Timestamp startTime;
  std::atomic<int> servoWord{0x1000};
  int safeStopCount = -1;
  std::atomic<int> selectedAxes{0};
  std::atomic<int> selectedJoints{0};
  JointControlLaw jointControl;
  StopRamp slowStopRamp;
  TaskControlLaw taskControl;
  TaskKinematics taskKinematics;
  TaskKinematics taskKinematicsSim;
  JointPathInterpolator jointPathInterpolator;
  TaskPathInterpolator taskPathInterpolator;
  JointTimedInterpolator jointTimedInterpolator;
  TaskTimedInterpolator taskTimedInterpolator;
  JointJogRamp jointJogInterpolator;
  /// Task jog: orientation part and position part.
  struct TaskJogInterpolator {
    RotationJogRamp orientation;
    PositionJogRamp position;
  } taskJogInterpolator;
  ExternalTrajectoryPlayer<6> extJointPlayer;
  ExternalRotationPlayer extTaskRotationPlayer;
  ExternalTrajectoryPlayer<3> extTaskPositionPlayer;
  ConstVelInterpolator constVelInterpolator;
  /// Task force reported to the pendant in mode 4 (nothing writes it).
  double Fext[6] = {0, 0, 0, 0, 0, 0};
  /// The arm as the last tick that ran saw it, for readers on other threads
  /// (the pendant's status push, the direct-control queries): published by
  /// the cycle without waiting, copied by the readers without a lock. Every
  /// tick publishes it; while a command keeps the cycle from its state, the
  /// joint angles and speeds are those the last tick with the state measured
  /// (before any did, the model's own). The pose, its speed and the torques
  /// are those the last compute part took (zeros before the first).
  struct ReportedState {
    double q[6];     ///< joint angles, rad
    double qdot[6];  ///< joint speeds, rad/s
    double tau[6];   ///< joint torques, N·m
    double p[6];     ///< task pose (u, v, w, x, y, z)
    double pdot[6];  ///< task speed, the same order
  };
  TOLMFramework::SeqLock<ReportedState> reported;
  std::atomic<int> jogFrame{0};
  std::atomic<bool> emergencyLatch{false};
  std::atomic<bool> moving{false};
  /// Counts the motions the cycle has taken up: raised just before `moving`
  /// goes from false to true.
  std::atomic<uint64_t> motionSerial{0};
  std::atomic<bool> settling{false};
  std::atomic<bool> atHome{false};
  std::atomic<bool> atZero{false};
  std::atomic<int> targetKind{TARGET_OTHER};
  /// Moves ended before their target (cancelled, or ended by an exception or
  /// emergency stop, also before the cycle took them up), counted. A program
  /// that sees `targetReached` after its move compares this with the count it
  /// read before issuing the move: the stop's event reaches it only later.
  std::atomic<uint32_t> movesCutShort{0};
  /// Cleared by a host that is not yet ready to move the arm (the control
  /// task until its start-up time has passed with every servo on): every
  /// command that moves the arm is then refused like one with a servo off,
  /// instead of being accepted and stopped by the next cycle.
  std::atomic<bool> motionPermitted{true};
  double qhold[6] = {0, 0, 0, 0, 0, 0};
  double jDet = 0.0;
  double settleStartTime = 0.0;
  double qd[6] = {0, 0, 0, 0, 0, 0};
  double qdotd[6] = {0, 0, 0, 0, 0, 0};
  double qddotd[6] = {0, 0, 0, 0, 0, 0};
  double tauidyn[6] = {0, 0, 0, 0, 0, 0};
  double taugrav[6] = {0, 0, 0, 0, 0, 0};
  double tauref[6] = {0, 0, 0, 0, 0, 0};
  double tauActual[6] = {0, 0, 0, 0, 0, 0};
  double e[6] = {0, 0, 0, 0, 0, 0};
  double edot[6] = {0, 0, 0, 0, 0, 0};
  double qdotref[6] = {0, 0, 0, 0, 0, 0};
  double qddotref[6] = {0, 0, 0, 0, 0, 0};
  double velocityError[6] = {0, 0, 0, 0, 0, 0};
  double jointGainKp[6] = {0, 0, 0, 0, 0, 0};
  double jointGainKv[6] = {0, 0, 0, 0, 0, 0};
  double jointGainInvL2sqr[6] = {0, 0, 0, 0, 0, 0};
  double taskJointGainKp[6] = {0, 0, 0, 0, 0, 0};
  double taskJointGainKv[6] = {0, 0, 0, 0, 0, 0};
  double taskJointGainInvL2sqr[6] = {0, 0, 0, 0, 0, 0};
  /// Desired task pose of the cycle, with its velocity and acceleration.
  TaskPosition taskStartPose;
  TaskVelocity taskStartVelocity;
  TaskVelocity taskStartAcceleration;
  TaskPosition taskTargetPose;
  /// TCP pose and velocity as the control laws computed them.
  TaskPosition taskActualPose;
  TaskVelocity taskActualVelocity;
  double taskHomePosition[3] = {-0.565628, -0.000639, 0.051074};
  /// TCP pose and velocity at the start of every cycle.
  TaskPosition taskCurrentPose;
  TaskVelocity taskCurrentVelocity;
  double pd[6] = {0, 0, 0, 0, 0, 0};
  double pdotd[6] = {0, 0, 0, 0, 0, 0};
  double pddotd[6] = {0, 0, 0, 0, 0, 0};
  double p[6] = {0, 0, 0, 0, 0, 0};
  double pdot[6] = {0, 0, 0, 0, 0, 0};
  double pdotref[6] = {0, 0, 0, 0, 0, 0};
  double pddotref[6] = {0, 0, 0, 0, 0, 0};
  double taskError[6] = {0, 0, 0, 0, 0, 0};
  double taskErrorRate[6] = {0, 0, 0, 0, 0, 0};
  double taskGainKp[6] = {0, 0, 0, 0, 0, 0};
  double taskGainKv[6] = {0, 0, 0, 0, 0, 0};
  double taskGainInvL2sqr[6] = {0, 0, 0, 0, 0, 0};
  double impedanceInvL2sqr[6] = {0, 0, 0, 0, 0, 0};
  double impedanceMass[6] = {0, 0, 0, 0, 0, 0};
  double impedanceDamping[6] = {0, 0, 0, 0, 0, 0};
  double impedanceStiffness[6] = {0, 0, 0, 0, 0, 0};
  /// Collision thresholds per joint: torque pairs N·m, error pair rad.
  double jTorqueBase[6] = {500, 500, 500, 500, 500, 500};
  double jTorqueTangent[6] = {100, 100, 100, 100, 100, 100};
  double tTorqueBase[6] = {500, 500, 500, 500, 500, 500};
  double tTorqueTangent[6] = {100, 100, 100, 100, 100, 100};
  double ErrBase[6] = {1, 1, 1, 1, 1, 1};
  double ErrTangent[6] = {1, 1, 1, 1, 1, 1};
  double tConstVelTorqueBase[6] = {500, 500, 500, 500, 500, 500};
  double tConstVelTorqueTangent[6] = {500, 500, 500, 500, 500, 500};
  Observer momentumObserver;
  /// The joints' friction as the joint law compensates it: the arm's own,
  /// from its robot-spec file (_checkRobotSpecFiles).
  JointFriction jointFriction;
  /// What the law carries besides its model, per joint (CarriedTorque.h):
  /// the torque the model lacks, in every mode. Real-time cycle.
  CarriedTorque carried;
  /// The next joint (0-5) the cycle found carrying more than
  /// CarriedTorque::kNotable since it was last named, with what it carried
  /// then (N·m); false when there is none. Any thread.
  bool takeNotableCarried(int& joint, double& torque);
  /// A load beyond what a joint's drive holds: the joint's drive gives all
  /// it has (its command at the drive's peak, or the carried torque at its
  /// bound) and the joint turns the other way, faster than kOverloadSpeed
  /// (rad/s) for kOverloadTicks ticks The cycle stops the arm on its brakes
  /// at once (the emergency stop) and reports the joint.
  static constexpr double kOverloadSpeed = 0.0175;
  static constexpr int kOverloadTicks = 8;
  /// ... and has moved that way at least this far (rad) meanwhile.
  static constexpr double kOverloadDrag = 0.0002;
  /// The joint (0-5) the cycle stopped the arm for, with the torque it
  /// lacked (N·m): once for the safety event (`forEvent`) and once for the
  /// line that names it; false when there is none. Any thread.
  bool takeOverload(bool forEvent, int& joint, double& lacked);
  /// Friction compensation of the last cycle's joint law, N·m.
  double taufric[6] = {0, 0, 0, 0, 0, 0};
  ResidualFilter residualFilter[6];
  /// Estimated external joint torque (filtered observer residual), N·m.
  double tauext[6] = {0, 0, 0, 0, 0, 0};
  std::atomic<bool> jogActive{false};
  std::atomic<double> lastJogCommandTime{0.0};
  int32_t reflectDuration = 0;  ///< ns in the model update of reflectJointState
  int32_t computeDuration = 0;  ///< ns in the compute cycle

  // Path-point store of the waypoint moves.
  Vector6d wpJointPoints[MAX_WAYPOINTS];
  TaskPosition wpTaskPoints[MAX_WAYPOINTS];
  double wpSegmentTimes[MAX_WAYPOINTS] = {};
  bool wpStopBlend[MAX_WAYPOINTS] = {};
  int wpCount = 0;
  double wpJointBlendRadii[MAX_WAYPOINTS] = {};
  double wpTaskBlendRadii[MAX_WAYPOINTS] = {};

  // Motion settings.
  std::atomic<double> defaultJointWaypointTime{3.0};  ///< s
  std::atomic<double> defaultTaskWaypointTime{3.0};   ///< s
  std::atomic<int> jointVelLevel{3};
  std::atomic<int> jointAccLevel{3};
  std::atomic<int> taskVelLevel{3};
  std::atomic<int> taskAccLevel{3};

  // Configuration handshake: the real-time side applies what callers reserved.
  std::atomic<int32_t> configStatus{0};  ///< 0 idle, 1 reserved, 2 apply requested, 3 applying
  std::atomic<int32_t> configTypes{0};   ///< bit 0 TCP, bit 1 reference frame
  TCPSetting tcpSetting;
  TCPSetting tcpSettingReserved;
  ReferenceFrameSetting refFrameSetting;
  ReferenceFrameSetting refFrameSettingReserved;
  /// The applied TCP and reference frame as the getters read them: stored
  /// by whoever applies them (the cycle, or the start-up), with the state
  /// held; read by the getters without a lock.
  struct AppliedConfiguration {
    double defaultTcp[6];      ///< x, y, z (m), u, v, w (rad)
    double compensation[6];    ///< the same units
    int32_t compensated;       ///< 1 when the compensation is in force
    int32_t frameType;         ///< 0 base, 1 direct, 2 planar, 3 circular
    double framePoints[3][3];  ///< teaching points, m
    double frame[16];          ///< the frame, column-major 4×4
    double tool[16];           ///< the tool transform in force, column-major 4×4
  };
  TOLMFramework::SeqLock<AppliedConfiguration> applied;

  /// Gravity in the base frame, m/s², from the mount angles.
  LieGroup::Vector3D gravity = LieGroup::Vector3D(0.0, 0.0, -9.81);
  /// Collision sensitivity 1 to 6 (6: detection off); read by the real-time
  /// collision check.
  std::atomic<int> collisionLevel{3};
  std::atomic<int> prevMode{CMODE_DIRECT_TEACHING};
  std::atomic<bool> targetReachedPrev{true};
  std::atomic<bool> targetReached{false};
  Events::EventGenerator* eventGenerator = nullptr;

  // Jog memories: the last planned jog, so that a repeated command only keeps
  // the jog alive. One set per controller (one jog command stream at a time).
  struct JogMemory {
    double prevVel[6] = {0, 0, 0, 0, 0, 0};
    double prevAccTime = 0.0;
    int prevTCmode = -1;
  } jointJogMemory, taskJogMemory;

  /// Previous joint position of the finite-difference estimator.
  double qPrev[6] = {0, 0, 0, 0, 0, 0};

  /// Values the drives depend on, named when one of them is not a number.
  enum NonFiniteItem : int {
    kFiniteState = 0,
    kNonFiniteTorque = 1,           ///< the torque command robot.tau, N·m
    kNonFiniteDesiredPosition = 2,  ///< qd
    kNonFiniteDesiredVelocity = 3,  ///< qdotd
    kNonFiniteTaskPose = 4,         ///< the TCP pose of the cycle, p
    kNonFiniteExternalTorque = 5,   ///< the observer's estimate, tauext
    /// Never found by findNonFinite: the reason the cycle records for a
    /// switch-on it refused because the joint's torque command lay above
    /// kCommandTorqueLimit.
    kTorqueAboveLimit = 6,
  };
  /// What the last tick that ran the controller found not to be a number:
  /// kFiniteState, or item * 8 + index (joint, or task axis for the pose).
  /// Written by the cycle, read by every switch-on path.
  std::atomic<int> nonFiniteFound{kFiniteState};
  /// The first value of the controller's state that is not a number, as
  /// `nonFiniteFound` codes it (the cycle's state: RT, or in a command's body).
  int findNonFinite() const;
  /// Torque command above which a powered joint is stopped (safety event 5),
  /// and onto which no joint is switched on, N·m.
  static constexpr double kCommandTorqueLimit = 600.0;
  /// Joints (bit i for joint i + 1) whose torque command of the last tick
  /// that ran the controller lay above kCommandTorqueLimit: the torque a
  /// joint that is off would get once on. Written by the cycle.
  std::atomic<unsigned> torqueAboveLimit{0};
  /// Those joints' torque commands, N·m (the others' are not kept).
  std::atomic<double> torqueAboveLimitValue[6] = {};
  /// Whether switching a joint on must be refused now, with `why` naming the
  /// value (at most `size` bytes): while the last tick found a value the
  /// drives depend on not to be a number, or while the torque command of
  /// `joint` (0 to 5; -1: of any joint, for switching the whole arm on) lies
  /// above kCommandTorqueLimit. Any thread.
  bool servoOnRefused(int joint, char* why, size_t size) const;
  /// The same for the whole arm (every joint).
  bool servoOnRefused(char* why, size_t size) const { return servoOnRefused(-1, why, size); }
  /// The text of a `nonFiniteFound` code ("the torque command of joint 4 is
  /// not a number"), joints counted from 1; kTorqueAboveLimit names the
  /// joint whose command lies above its limit.
  static void describeNonFinite(int found, char* text, size_t size);

  /// Ticks that found the cycle's state claimed (a command's body running on
  /// its caller's thread while no cycle ran, so at the cycle's start only),
  /// so that the law did not run and the powered joints got the skipped
  /// tick's torque instead: the arm carried against gravity and slowed as the
  /// law slows a move told to stop, from values of the last tick that ran the
  /// law and this tick's measured velocity (_commandSkippedTick).
  std::atomic<uint64_t> skippedCycles{0};
  /// Whether the last update() had the controller's state. False: a
  /// command's body runs on its caller's thread (no cycle ran for a while)
  /// and owns the law's state until it ends, so the cycle's thread reads none
  /// of it this period. For the thread that ticks only.
  bool lastTickHadState() const { return skippedInARow == 0; }
  /// Ticks in a row that may go without the law; the next one stops the arm
  /// (servos off, brakes on, emergency latched) and publishes event 30 of
  /// type 0. 4 ticks: 1 ms at 4 kHz. The run must also have lasted
  /// skippedCycleLimit - 1 periods of real time, so that ticks driven faster
  /// than the period (simulations, tests) do not turn a short claim into a
  /// stop.
  int skippedCycleLimit = 4;
  /// The least real time (s) such a run lasts before it stops the arm, on
  /// top of the ticks (0: the ticks and periods above decide; tests set it).
  double starvedRunFloor = 0.0;

  // --- parameter files and the configuration handshake ----------------------
  // Gains, collision settings, home position and tool properties (files in
  // the RobotSpecs folder). A gain operation keeps the control mode: the
  // hold keeps its position and what the law carries (a torque) stays as it
  // is; it is refused (event 102, subject 5, value
  // kConfigMoving) while a move, jog or stop runs. A value that cannot be
  // saved is not put in force: an update whose file cannot be written
  // changes nothing, says why and publishes 102 with value
  // kConfigFileNotWritten instead of 101; its result is false (0 for the
  // tool and the collision level). lastConfigRefusal() gives the reason to
  // the caller's front end.
  /// Values of the refusal events 102 of these operations.
  enum ConfigRefusal : int {
    kConfigMoving = 1,          ///< the robot is moving, or the control cycle did not take the change
    kConfigInvalidAngle = 2,    ///< mount-angle trial: the arm drifted
    kConfigInvalidValue = 3,    ///< index outside 0 to 5, a value outside its bound (ParameterBounds.h) or a
                                ///< file refused for one
    kConfigFileNotWritten = 4,  ///< the file could not be written: not in force, the old values kept
  };
  /// Why the last configuration change this thread asked for was refused
  /// (the line it printed, without the "ZorvController :" prefix); "" when
  /// its last change was applied. For the front ends' answers.
  static const char* lastConfigRefusal();
  bool setJointGains();
  bool updateJointGains(int i, double kp, double kv, double invL2sqr);
  bool getJointGains(int i, double& kp, double& kv, double& invL2sqr) const;
  bool setTaskGains();
  bool updateTaskGains(int i, double kp, double kv, double invL2sqr);
  bool getTaskGains(int i, double& kp, double& kv, double& invL2sqr) const;
  bool setTaskImpedanceGains();
  /// i counts the axes x, y, z, u, v, w as 0 to 5.
  bool updateImpedanceGains(int i, double mass, double damping, double stiffness, double invL2sqr);
  bool getImpedanceGains(int i, double& mass, double& damping, double& stiffness, double& invL2sqr) const;
  /// Puts the shipped joint gain set (kShippedJoint*) back in force; the task
  /// and impedance sets and the gain file stay as they are. (Zero joint gains
  /// would leave the arm to drift and the next move to fling it.)
  bool resetGains();
  bool loadJointGains();
  bool loadTaskGains();
  bool loadGains();
  /// User threshold file, or the default file when the user file cannot be loaded.
  bool setCollisionThreshold();
  /// Joint i's eight thresholds in file order (jTorqueBase, jTorqueTangent,
  /// tTorqueBase, tTorqueTangent, tConstVelTorqueBase, tConstVelTorqueTangent,
  /// ErrBase, ErrTangent): N·m, the last pair rad.
  bool updateCollisionThreshold(int i, double jTorqueBase_, double jTorqueTangent_, double tTorqueBase_,
                                double tTorqueTangent_, double tConstVelTorqueBase_, double tConstVelTorqueTangent_,
                                double ErrBase_, double ErrTangent_);
  bool updateCollisionThresholds(const double table[6][8]);
  bool getCollisionThreshold(int i, double& jTorqueBase_, double& jTorqueTangent_, double& tTorqueBase_,
                             double& tTorqueTangent_, double& tConstVelTorqueBase_, double& tConstVelTorqueTangent_,
                             double& ErrBase_, double& ErrTangent_) const;
  bool setCollisionThresholdLev();
  /// Clamps into 1 to 6, saves and stores it; returns the level set, or 0
  /// when its file could not be written (the level in force stays).
  int updateCollisionThresholdLev(int level);
  /// Home position = the measured joint position.
  bool updateJointHome();
  /// Home position = qHome (rad).
  bool updateJointHome(const Vector6d& qHome);
  void getJointHome(Vector6d& out);
  /// Tool mass (kg) and centre of mass (m, last link). 1 applied, 0 refused
  /// (moving, an invalid value, or the file could not be written: the model
  /// takes its tool only from the file, so nothing changes then).
  int updateToolProperty(double weight, double xcom, double ycom, double zcom);
  int getToolProperty(double& weight, double* com);

  // TCP and reference-frame reservations: any thread; the real-time cycle
  // applies them between moves after applyConfiguration. TCP arrays: x, y, z
  // (m), u, v, w (rad), relative to the flange.
  bool reserveResetTCP();
  bool reserveSetDefaultTCP(const double* tcp, bool dropCompensation);
  bool reserveApplyTCPCompensation(const double* compensation);
  bool reserveRevokeTCPCompensation();
  bool reserveResetReferenceFrame();
  bool reserveSetReferenceFrameDirect(const LieGroup::HTransform& frame);
  bool reserveSetReferenceFramePlanar(const LieGroup::Displacement& p1, const LieGroup::Displacement& p2,
                                      const LieGroup::Displacement& p3);
  bool reserveSetReferenceFrameCircular(const LieGroup::Displacement& p1, const LieGroup::Displacement& p2,
                                        const LieGroup::Displacement& p3);
  /// By type (0 base, 1 direct from `frame`, 2 planar and 3 circular from
  /// `points`); the request is kept as the raw record.
  bool reserveSetReferenceFrame(int type, const double points[3][3], const double* frame);
  /// Asks the real-time cycle to apply what is reserved; with `wait`, polls
  /// every 250 µs for at most `timeout` s. True when nothing is left to apply.
  /// A request still pending after the time-out stays pending.
  bool applyConfiguration(bool wait = false, double timeout = 0.0);
  /// What a client's setter answers by: asks the cycle to apply what is
  /// reserved and waits for the tick that applies it, at most `timeout` s
  /// (configWaitTimeout when negative). True once it is in force (or nothing
  /// was reserved). Otherwise the request is withdrawn, the reserved values go
  /// back to those in force, the refusal is said and published (102 with
  /// kConfigMoving, "... The control cycle did not take it!", or "... The
  /// robot is moving!" when a move kept it pending) and noted for
  /// lastConfigRefusal; false.
  bool applyReservedConfiguration(double timeout = -1.0);
  bool isConfigurationApplied() const { return configStatus == 0; }
  // Getters of the applied values: what is in force, as the cycle published
  // it when it applied it (`applied`), without the configuration lock, so
  // that no busy configuration keeps them waiting. False only for a missing
  // output.
  bool getDefaultTCP(double* tcp);
  /// Whether the applied TCP is compensated; the compensation or zeros.
  bool getTCPCompensation(double* compensation);
  /// Applied tool transform as x, y, z (z with the flange offset), u, v, w.
  bool getCurrentTCP(double* tcp);
  bool getReferenceFrame(int& type, double points[3][3], double* frame);
  bool getReferenceFrame(int& type, LieGroup::Displacement& p1, LieGroup::Displacement& p2, LieGroup::Displacement& p3,
                         LieGroup::HTransform& frame);
  bool getReferenceFrame(int& type, LieGroup::Displacement* points, LieGroup::HTransform& frame);
  /// Computes the frame of a request (x, y, z, u, v, w) without reserving it.
  bool checkReferenceFrame(int type, const double points[3][3], double* frame);
  /// yRot, zRot in degrees.
  bool reserveRobotMountAngle(const double* angles);
  void getRobotMountAngle(double* angles);
  /// Tries the reserved mount angle on the held arm (the hold's load against
  /// the new gravity model, see the definition) and, when it fits, writes
  /// the file and takes it. Blocks about mountTrialTime (of controller time)
  /// holding the configuration lock.
  bool applyAndWaitRobotMountAngle();
  void loadBasicConfiguration() {}
  void saveBasicConfiguration() {}

  /// The parameter files (RobotSpecs folder).
  ControllerParameterFiles parameterFiles;
  /// Serialises the file operations, so that a file always holds what the
  /// controller last applied.
  mutable std::mutex parameterFileMutex;
  /// The arm models read the home, tool and mount-angle files when they are
  /// built, and the friction model `jointFriction` its file here, through the
  /// readers that hold their bounds: a file refused (or damaged) leaves the
  /// shipped values, and a line names the file and the value. False when a
  /// file was not taken.
  bool robotSpecFilesChecked = _checkRobotSpecFiles();
  TOLMMotion::Config::ReferenceFrameRaw refFrameRaw;
  TOLMMotion::Config::ReferenceFrameRaw refFrameRawReserved;
  /// Taken by reservations, getters and apply requests, never by the cycle.
  std::mutex configMutex;
  /// Longest wait (s) for the configuration lock and for a pending apply.
  double configWaitTimeout = 5.0;
  /// Mount angles yRot, zRot (degrees): reserved (zero when none) and in
  /// force when the last trial began.
  double mountAngleReserved[2] = {0, 0};
  /// The mount angles in force (degrees), for a getter the cycle did not
  /// answer in time.
  std::atomic<double> mountAnglesInForce[2] = {};
  double mountAnglePrevious[2] = {0, 0};
  /// Controller time (s) over which the trial reads the hold's load; wall
  /// time (s) without any advance of the controller time after which the
  /// trial counts the cycle as stalled and fails.
  double mountTrialTime = 1.0;
  double mountStallLimit = 5.0;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // --- internals -------------------------------------------------------------

  /// Joint position and velocity of the live model, taken by each cycle.
  double qMeasured[6] = {0, 0, 0, 0, 0, 0};
  double qdotMeasured[6] = {0, 0, 0, 0, 0, 0};
  bool measuredValid = false;
  /// Counts mode switches, so that a long command notices it was overtaken.
  uint64_t modeSwitches = 0;
  /// Task Jacobian and its derivative of the current cycle.
  Matrix6d lawJ = Matrix6d::Zero();
  Matrix6d lawJd = Matrix6d::Zero();
  /// One external trajectory load at a time.
  std::mutex extLoadMutex;

  // --- kinematics on scratch models and the constant-velocity check --------
  // Conversions work on a copy of `robotSim` made per call and never touch the
  // live model. Pose arrays: the TCP and frame arrays are (x, y, z, u, v, w)
  // with R = Rz(w)·Ry(v)·Rx(u); the conversion arrays are (x, y, z, a, b, c)
  // with R = Rz(a)·Ry(b)·Rx(c). m and rad.

  /// TCP (x, y, z, u, v, w relative to the flange) into model's tool transform
  /// (z + 0.061 m, the flange offset), then kin bound to body 6 with the
  /// model's tool and frame.
  void _setTCPSim(const double* tcp, Zorv7& model, TaskKinematics& kin);
  /// The same with a tool transform taken as it is (no flange offset).
  void _setTCPSim(const LieGroup::HTransform& tcp, Zorv7& model, TaskKinematics& kin);
  /// Reference frame into the model, then kin bound to the model's tool and
  /// frame.
  void _setReferenceFrameSim(const LieGroup::HTransform& frame, Zorv7& model, TaskKinematics& kin);
  /// Frame array (x, y, z, u, v, w); binds kin like the transform form.
  void _setReferenceFrameSim(const double* frame, Zorv7& model, TaskKinematics& kin);
  /// Inverse kinematics of target (TCP pose relative to the model's reference
  /// frame, with the model's tool) from the joint vector the model holds; the
  /// final iterate stays in the model. True when the solver converged and
  /// every joint lies strictly inside the window (±175° for joints 1 to 5,
  /// ±215° for joint 6).
  bool _inverse(Zorv7& model, TaskPosition target);
  /// Joint position (rad) reaching target (x, y, z, a, b, c), starting from
  /// start; result is written only on success.
  bool taskToJointPos(const double* start, const double* target, double* result);
  bool taskToJointPos(const Vector6d& start, const Vector6d& target, Vector6d& result);
  /// TCP pose (x, y, z, a, b, c) of a joint position (rad), with a in [0, π].
  bool jointToTaskPos(const double* joints, double* pose);
  bool jointToTaskPos(const Vector6d& joints, Vector6d& pose);
  bool jointToTaskPos(const Vector6d& joints, TaskPosition& pose);
  /// Offset kind 0 adds offset (m) to the position of pose; any other kind is
  /// refused (false, result untouched). The trailing TCP, frame type, frame
  /// points and frame are not consulted.
  bool calcTaskPosOffset(const double* pose, double* result, const double* offset, int kind, const double* tcp,
                         int frameType, const double (*points)[3], const double* frame);

  /// The scratch lock: guards `robotSim` and the conversions' tool and frame
  /// binding `taskKinematicsSim` (of `robotSim`, until a caller rebinds it
  /// through _setTCPSim or _setReferenceFrameSim). Callers on other threads
  /// may rebind it: every read and write goes through this lock, and the
  /// conversions work on copies. Held for a copy at most, never with another
  /// lock of the controller taken after it.
  std::mutex taskKinematicsSimMutex;
  /// A copy of `robotSim`, taken under the scratch lock.
  Zorv7 scratchModel();
  /// A copy of `taskKinematicsSim`, taken under its mutex.
  TaskKinematics _simKinematicsSnapshot();
  /// _inverse with an explicit tool and frame binding.
  bool _inverse(Zorv7& model, const TaskPosition& target, const TaskKinematics& kin);
  /// Measured joint position and velocity as the last cycle took them (the
  /// model's own values before the first cycle); robot programs teach from
  /// them.
  const double* _measuredQ() const;
  const double* _measuredQdot() const;
  /// Where a joint motion starts: the held position while the arm holds, a
  /// joint jog's desired position while it runs (the pull on each joint
  /// kept), else the measured position.
  const double* _planStartQ() const;
  /// Publishes `reported` from `_measuredQ()` and the pose; every tick calls
  /// it, with the cycle's state or without.
  void _publishReported();

  // Constant-velocity feasibility check. It works on its own scratch model,
  // path check, limits and linear programmes: the task levels, the
  // interpolators and `taskKinematicsSim` are left as they are. One check at a
  // time (`constVelCheckMutex`); the result members keep its outcome until
  // resetCheckConstVelParam.
  using Matrix62 = Eigen::Matrix<double, 6, 2>;
  /// Most samples one check takes: a longer move is sampled more coarsely, so
  /// that a slow, long path cannot make the check's storage and time grow
  /// without bound (20000 samples: a 50 s move at 4 kHz keeps full detail).
  static constexpr int CONST_VEL_CHECK_MAX_SAMPLES = 20000;

  /// 0 no result, 1 no cruising phase, 2 inner waypoints without a blend,
  /// 3 feasible only at the recommended levels, 4 feasible as requested.
  int constVelCheckResult = 0;
  int constVelRecommendedVelLevel = 0;  ///< 0: none recommended
  int constVelRecommendedAccLevel = 0;  ///< 0: none recommended
  /// Path stretches too fast: j = between the blends of waypoints j−1 and j.
  std::vector<int> constVelIntervalList;
  /// Waypoints whose blend is too fast.
  std::vector<int> constVelBlendList;
  /// Inner waypoints without a blend.
  std::vector<int> constVelWarningList;
  /// Samples of the last check that ran its passes: path length (m) and the
  /// feasible path speed there (m/s).
  std::vector<double> constVelSamplePathLengths;
  std::vector<double> constVelSampleSpeeds;
  std::mutex constVelCheckMutex;

  /// The check of a constant-velocity move through absolute waypoints (task
  /// poses p relative to the frame refFrame, x, y, z, u, v, w), moved by the
  /// offset (kind 0 along the frame's axes, 1 along each waypoint's own axes),
  /// with the TCP array tcp, at the requested task levels. The first
  /// waypoint's joint position q starts the inverse kinematics. Relative
  /// waypoints and lists of more than 500 waypoints are refused (result 0).
  /// True when it ran to the end (results 0, 3, 4), false when it stopped
  /// early (0, 1, 2).
  bool checkConstVelWaypoint(const std::vector<TOLMMotion::Waypoint>& waypoints, TOLMMotion::WaypointOffset offset,
                             const double* tcp, const double* refFrame, int velLevel, int accLevel, bool recheck);
  /// The check from poses already in the base frame (n poses, blend radius
  /// per waypoint, m), starting the inverse kinematics at q0 (rad), with the
  /// TCP array tcp (x, y, z, u, v, w relative to the flange). True when it
  /// ran to the end (results 0, 3, 4), false when it stopped early.
  bool checkConstVelPoses(const TaskPosition* poses, const double* radii, int n, const Vector6d& q0, const double* tcp,
                          int velLevel, int accLevel, bool recheck);
  void resetCheckConstVelParam();
  /// Grid points of a move whose profile lasts `duration` s at the control
  /// period `period` s: one per ten periods, at most the cap.
  static int constVelSampleCount(double duration, double period);
  /// Result (4 fits, 3 fits at the recommendation, 0 nothing fits) and the
  /// recommended levels for requested levels (1 to 9) whose check found
  /// `violation`s and a lowest cruise speed vMin (m/s).
  static int constVelRecommendLevels(int velLevel, int accLevel, bool violation, double vMin, int& recVel, int& recAcc);
  /// Joint velocity rows: A = [q'ᵢ², 0], hi = upper, lo = lower.
  void getVelocityConstraint(const Vector6d& q, const Vector6d& qs, const Vector6d& qss, const Vector6d& upper,
                             const Vector6d& lower, Matrix62& A, Vector6d& hi, Vector6d& lo) const;
  /// Joint acceleration rows: A = [q''ᵢ, q'ᵢ].
  void getAccelerationConstraint(const Vector6d& q, const Vector6d& qs, const Vector6d& qss, const Vector6d& upper,
                                 const Vector6d& lower, Matrix62& A, Vector6d& hi, Vector6d& lo) const;
  /// Joint torque rows for (ṡ², s̈): A = [τ(q, q', q'') − g, τ(q, 0, q') − g],
  /// bounds τmax − g and τmin − g, with g = τ(q, 0, 0) under `gravity`. The
  /// scratch model is left at q with velocity q'.
  void getTorqueConstraint(Zorv7& model, const Vector6d& q, const Vector6d& qs, const Vector6d& qss,
                           const Vector6d& tauMax, const Vector6d& tauMin, Matrix62& A, Vector6d& hi,
                           Vector6d& lo) const;
  /// Bounds of (ṡ², s̈) from the TCP speed limit V (m/s): ṡ² ≤ V²/|p'|².
  void getTaskVelocityConstraint(Zorv7& model, const TaskKinematics& kin, const Vector6d& q, const Vector6d& qs,
                                 double V, Eigen::Vector2d& hi, Eigen::Vector2d& lo) const;

  /// Who has the cycle's state: nobody, the cycle's tick, or a command's body
  /// running on its caller's thread while no cycle runs. Claimed with a
  /// compare-and-swap, never waited for by the cycle (try_lock); recursive on
  /// the thread that has it. A lockable, so that a test can hold it as a
  /// body would.
  class StateOwner {
   public:
    bool try_lock();
    /// Spins (yielding) until the state is free: never on the cycle.
    void lock();
    void unlock();
    /// Whether the calling thread has the state now.
    bool ownedHere() const;

   private:
    std::atomic<int> owner_{0};  // kernel id of the thread that has it, 0 none
    int depth_ = 0;              // its claims, written by that thread only
  };
  StateOwner cycleState;

  /// Orders the commands among themselves (recursive, so that a command may
  /// call another); the cycle never takes it.
  std::recursive_mutex commandMutex;

  /// Lines a command says (_say) while its body runs, printed on the
  /// caller's thread once the body has run (the body may run on the cycle,
  /// which prints nothing), and the refusal text its body notes, kept for the
  /// caller's thread (lastConfigRefusal). Kept on the caller's stack, not in
  /// thread-local storage: the control task is a plug-in, and the static TLS
  /// block it may take is a few hundred bytes. Defined in
  /// ZorvControllerGains.cpp.
  struct SaidLines {
    static constexpr size_t kRoom = 2048;
    bool cut = false;
    size_t length = 0;
    char* refusal = nullptr;  ///< the caller's refusal text (256 bytes)
    char text[kRoom];
    SaidLines();
    ~SaidLines();
    SaidLines(const SaidLines&) = delete;
    SaidLines& operator=(const SaidLines&) = delete;
    /// Routes _say and the refusal text of the calling thread here while it
    /// lives; the thread's former routing after.
    class Routing {
     public:
      explicit Routing(SaidLines* lines);
      ~Routing();
      Routing(const Routing&) = delete;
      Routing& operator=(const Routing&) = delete;

     private:
      SaidLines* previous_;
    };
  };

  /// Runs `body` with the cycle's state and answers once it has run. While
  /// the cycle runs on another thread, the body is handed to it: posted
  /// under `commandMutex`, taken at the cycle's next tick boundary (before
  /// the law) and run there, so the body must be fit for the real-time
  /// thread (no allocation, no file, no lock a client holds, no printing but
  /// _say). While no cycle runs (none has ticked for kCycleQuiet and no
  /// periodic thread has declared its periods, or the caller is the thread
  /// that ticks), and on a thread that already has the state, the body runs
  /// on the caller's thread. False, with the body not run, when a running
  /// cycle did not take it within turnTimeout: the command then answers its
  /// refusal.
  template <class F>
  [[nodiscard]] bool onCycle(F&& body) {
    using Body = std::remove_reference_t<F>;
    return _turn([](void* b) { (*static_cast<Body*>(b))(); }, &body);
  }
  /// The same for a body that answers: its answer, or `refused` when not taken.
  template <class R, class F>
  [[nodiscard]] R onCycle(R refused, F&& body) {
    R answer = refused;
    if (!onCycle([&] { answer = body(); })) return refused;
    return answer;
  }
  static constexpr double kCycleQuiet = 0.02;  ///< s without a tick after which no cycle runs
  static constexpr double kTurnTimeout = 0.1;  ///< s a running cycle has to take a body
  /// The time a running cycle has to take a body (kTurnTimeout; a test whose
  /// ticking thread a loaded machine may hold back longer gives it more).
  std::atomic<double> turnTimeout{kTurnTimeout};
  /// Called on the periodic thread that ticks the cycle (the task host's)
  /// before its first period and after its last. In between, a cycle that
  /// has not ticked for kCycleQuiet is late, held back by the scheduler, not
  /// gone: a command waits for it as for any tick. Run on the caller's thread
  /// instead, the body would meet the cycle coming back, and the cycle would
  /// go without its state for as long as the caller is kept from finishing.
  /// Ticks driven without them (a test's) leave kCycleQuiet to tell a pause.
  void periodsBegin();
  void periodsEnd();
  /// One period of the cycle's thread, from before its tick to after the
  /// last read of the controller's state that follows it (the task's checks
  /// and records). Meanwhile no command's body runs on another thread: one
  /// that would (no cycle ran for a while) waits for the period's end. Ticks
  /// driven without it (the controller's own rigs) read nothing after the
  /// tick.
  class Period {
   public:
    explicit Period(ZorvController& c) : c_(c) { c_.periodOpen.store(true); }
    ~Period() { c_.periodOpen.store(false, std::memory_order_release); }
    Period(const Period&) = delete;
    Period& operator=(const Period&) = delete;

   private:
    ZorvController& c_;
  };
  /// Bodies a running cycle did not take in time (their commands refused).
  std::atomic<uint64_t> turnsRefused{0};
  /// Bodies the cycle has run for commands.
  std::atomic<uint64_t> turnsTaken{0};
  /// For the tests: called on the caller's thread by every command once it
  /// holds the command lock (a client stopped there, mid-call).
  std::atomic<void (*)(void*)> commandHook{nullptr};
  void* commandHookArg = nullptr;

  /// Stops of a starved cycle so far.
  std::atomic<uint64_t> starvedStops{0};

  /// The real-time side's claim of the cycle's state: tried once, never
  /// waited for.
  class CycleTryLock {
   public:
    explicit CycleTryLock(ZorvController& c) : c_(c), owns_(c.cycleState.try_lock()) {}
    ~CycleTryLock() {
      if (owns_) c_.cycleState.unlock();
    }
    CycleTryLock(const CycleTryLock&) = delete;
    CycleTryLock& operator=(const CycleTryLock&) = delete;
    bool owns() const { return owns_; }

   private:
    ZorvController& c_;
    bool owns_;
  };

  /// Copies of the gain sets and collision thresholds in force (the parameter
  /// files' tool writes them out).
  GainSet _jointGainSet() const;
  GainSet _taskJointGainSet() const;
  GainSet _taskLawGainSet() const;
  ImpedanceGains _impedanceGains() const;
  CollisionThresholds _collisionThresholds() const;

 private:
  // Tests reach the internals below through this friend (controller/tests).
  friend struct ZorvControllerTestAccess;

  /// The requests that never wait for a command: the stops, the servo
  /// switch-off and the hold reset.
  enum CycleRequest : int {
    kRequestEmergencyStop = 0,
    kRequestExceptionStop,
    kRequestSafeStop,
    kRequestSlowStop,       ///< stopSlow()
    kRequestTimedSlowStop,  ///< stopSlow(T), T in `pendingSlowStopTime`
    kRequestHoldReset,      ///< resetQZero()
    kRequestServoOff,       ///< turnOffServo()
    kRequestKinds
  };
  /// Requests of each kind posted so far (any thread, fetch_add: the count a
  /// poster gets back is its ticket).
  std::atomic<uint64_t> requestsPosted[kRequestKinds] = {};
  /// Requests of each kind applied so far (with the state held).
  std::atomic<uint64_t> requestsApplied[kRequestKinds] = {};
  /// While the posted requests are being applied (state held): a stop that
  /// an application calls is left posted for the next tick.
  bool applyingRequests = false;
  /// The answer of each kind's last application, with the count it covered:
  /// count << 16 | (answer & 0xFFFF), one word so that a poster reads both.
  std::atomic<uint64_t> requestAnswers[kRequestKinds] = {};

  /// The hand-over of a command's body to the cycle: one slot, which
  /// `commandMutex` gives to one command at a time. The command writes the
  /// body and posts it; the cycle takes it (posted to taken) at a tick
  /// boundary and marks it done; a command whose body was not taken in time
  /// withdraws it (posted to idle).
  enum TurnState : int { kTurnIdle = 0, kTurnPosted = 1, kTurnTaken = 2, kTurnDone = 3 };
  std::atomic<int> turnState{kTurnIdle};
  void (*turnBody)(void*) = nullptr;
  void* turnArg = nullptr;
  SaidLines* turnLines = nullptr;
  /// When the cycle last ticked (rt_timer_read, ns) and on which thread.
  std::atomic<int64_t> lastTickAt{0};
  std::atomic<int> tickThread{0};
  std::atomic<bool> periodsRun{false};  ///< between periodsBegin and periodsEnd
  std::atomic<bool> periodOpen{false};  ///< a Period runs on the cycle's thread
  /// On a thread other than the cycle's, having taken the state: waits for a
  /// period under way to end (at most turnTimeout).
  void _awaitPeriodEnd() const;
  [[nodiscard]] bool _turn(void (*body)(void*), void* arg);
  /// Whether a cycle runs on another thread than the caller's.
  bool _cycleRunsElsewhere() const;
  /// Runs the body on the caller's thread with the state claimed.
  void _runDirect(void (*body)(void*), void* arg, SaidLines& lines);
  /// RT, state held: the body posted for this tick, if any.
  void _takeTurn();
  /// Set by the servo switch-off: the next tick writes the zero torque command.
  std::atomic<bool> torqueOffRequested{false};
  std::atomic<double> pendingSlowStopTime{0.0};  ///< s
  /// getCurrentTargetWaypoint as of the last tick, for the real-time thread.
  std::atomic<int> cycleTargetWaypoint{-1};

  /// What a tick without the cycle's lock commands, prepared by each tick
  /// that runs the law (real-time side only; commands never touch them), at
  /// that tick's pose and velocity with the tool, mount and gains in force:
  /// gravity and the velocity terms of the inverse dynamics (N·m), the mass
  /// matrix (kg·m²), the law's kv (1/s) and invL2sqr (N·m per rad/s). Not
  /// ready while the compute part is off: a skipped tick then leaves the
  /// torque as it is.
  double skipBias[6] = {0, 0, 0, 0, 0, 0};
  Matrix6d skipMass = Matrix6d::Zero();
  double skipKv[6] = {0, 0, 0, 0, 0, 0};
  double skipViscous[6] = {0, 0, 0, 0, 0, 0};
  /// What the hold added to the model's torques (N·m), its mean over the
  /// last kSkipHeldMean: its pull on a small error, the carried torque, the
  /// friction term and the observer's estimate, which carry what the model
  /// lacks. Only while holding; 0 in every other mode.
  double skipHeld[6] = {0, 0, 0, 0, 0, 0};
  static constexpr double kSkipHeldMean = 0.05;  ///< s
  bool skipTorqueReady = false;
  /// The law's command of the last tick that ran it (N·m), written with the
  /// cycle's lock held, so that a command reads it under the lock; the
  /// torque command itself is also written by ticks without the lock.
  double lawTorque[6] = {0, 0, 0, 0, 0, 0};
  /// Joints the cycle found carrying more than CarriedTorque::kNotable, not
  /// yet named (bit i: joint i), and what they carried then (N·m).
  std::atomic<unsigned> notableCarried{0};
  std::atomic<double> notableCarriedTorque[6] = {};
  /// A stop for an overload not yet reported: the joint + 1 (0: none), for
  /// the event and for the line, and what it lacked (N·m).
  std::atomic<int> overloadForEvent{0};
  std::atomic<int> overloadForLine{0};
  std::atomic<double> overloadLacked{0.0};
  /// Ticks in a row each joint was dragged against its spent drive, and
  /// where it was when that began (rad).
  int overloadTicks[6] = {0, 0, 0, 0, 0, 0};
  double overloadFrom[6] = {0, 0, 0, 0, 0, 0};
  /// Stops the arm for a joint its drive no longer holds (kOverloadSpeed).
  void _watchOverload();
  /// Ticks skipped in a row so far (real-time side only).
  int skippedInARow = 0;
  uint64_t firstSkippedAt = 0;  ///< ns (rt_timer_read) of the first skipped tick of the run
  bool starvedStop = false;     ///< the run of skipped ticks stopped the arm
  /// Start time (s) of the plan last made by _planFromNextCycle.
  double plannedStart = 0.0;
  /// How much later (s) than planned the cycle samples the running waypoint
  /// move: the time the cycle ran on between planning and the switch.
  double planTimeShift = 0.0;
  /// The joint law's reference velocity and acceleration (rad/s, rad/s²) of
  /// the last cycle it ran, and that cycle's controller time (s; negative:
  /// none yet), for the observer's step.
  double lawQdotref[6] = {0, 0, 0, 0, 0, 0};
  double lawQddotref[6] = {0, 0, 0, 0, 0, 0};
  double lawTime = -1.0;
  /// Whether the joint law gave the last torque command (robot.tau), for
  /// the gravity compensation that takes over from it.
  bool lawRanLast = false;
  /// The law's target is put where the joints stand: what came with a
  /// contact goes (the carried torque's take-up and the observer's estimate
  /// of a joint that stands).
  void _releaseContact();
  /// Whether the carried torque's estimator watched the arm in direct
  /// teaching last tick.
  bool teachingWatched = false;
  /// Direct teaching's own damping of each joint (_gravityComp): the joint's
  /// inertia times kTeachingDamping (1/s, the wrist's a little lighter),
  /// rising with the square of the speed beyond kTeachingSpeed (rad/s) up
  /// to kTeachingDampingRise times more. A joint the hand lets go of slows
  /// with a time constant of 1/kTeachingDamping; a hand guides a joint at a
  /// few degrees a second with a light push, and much faster only pushing
  /// much harder; no part put into the gripper or taken out turns a joint
  /// faster than 15°/s.
  static constexpr double kTeachingDamping[6] = {5.0, 5.0, 5.0, 4.0, 4.0, 4.0};
  static constexpr double kTeachingSpeed = 0.09;
  static constexpr double kTeachingDampingRise = 10.0;
  /// The law carries half the model's Coulomb friction for the hand (the
  /// arm has at least that much: no joint glides on it), rising to its full
  /// size over about this speed (rad/s).
  static constexpr double kTeachingFrictionSpeed = 0.01;

  // Steps of the waypoint moves (called with `waypointMoveMutex` held).
  int _jointMove(const TOLMMotion::WaypointRequest& request, int mode, int kind);
  int _taskMove(const TOLMMotion::WaypointRequest& request, int mode, const TOLMMotion::WaypointOffset& offset,
                int flags);
  int _jointMoveTo(const double* q, double time, int mode, int type, int kind);
  int _taskMoveTo(const double* pose, double time, int mode, int frame, int type);
  /// The path points of a task move (the store, relative to `refFrame`) that
  /// are not finite or lie beyond the arm's reach with the tool `toolOffset`
  /// (m, body 6) are refused (3, with the refusal event), else 0.
  int _refuseUnfitTaskTargets(const LieGroup::HTransform& refFrame, const Eigen::Vector3d& toolOffset);
  /// The common acceptance: 13, 12, 1, 4 with their refusal events, else 0.
  int _acceptWaypointMove(int eventCode, size_t count);
  /// True while a motion or a stop runs or is about to be taken up.
  bool _motionBusy() const;
  /// Runs plan(t0) from two periods after the controller time, noting t0 in
  /// `plannedStart`.
  bool _planFromNextCycle(const std::function<bool(double)>& plan);
  int _refuseWaypointPlan(int eventCode);
  /// After planning, on the cycle: 13, 12 or 1 (with the refusal event)
  /// when the arm was taken while the plan was made, else 0.
  int _recheckWaypointMove(int eventCode);
  /// Switches to the planned move, publishing the cancellation of the running
  /// one; a negative kind keeps targetKind, atHome, atZero. Sets
  /// `planTimeShift` when the cycle has passed the plan's start meanwhile.
  void _switchToWaypointMove(int mode, int kind);
  /// Plans the blended joint path through the first n store points.
  bool _planJointPath(int n);
  /// Plans the blended (mode 2) or constant-velocity (mode 15) task path.
  bool _planTaskPath(int mode, int n);
  /// Before planning into the interpolator the cycle may sample: refuses
  /// when the plan there was taken up meanwhile, else cancels it and holds.
  int _parkSampledPlan(int eventCode);
  /// The common tail of the waypoint moves: parks a sampled plan, runs
  /// `plan` outside the cycle's lock and finishes.
  int _planWaypointMove(bool sampled, int eventCode, int mode, int kind, const TaskPosition* start,
                        const std::function<bool()>& plan);
  /// After planning, under the cycle's lock: refuses a failed plan (restoring
  /// the task poses to `start` for task moves), rechecks the state, then
  /// switches to `mode`.
  int _finishWaypointPlan(bool planned, int eventCode, int mode, int kind, const TaskPosition* start);
  int _switchToPlan(bool planned, int eventCode, int mode, int kind, const TaskPosition* start);
  /// Turns the tool to `orientation` (relative to the reference frame) in place.
  int _alignTool(const Eigen::Matrix3d& orientation);
  void _pushJointLimits();
  void _pushTaskLimits();
  void _publishConfigApplied(int subject);
  bool _lockUpdatingConfig();
  void _unlockUpdatingConfig();
  // Parameter-file helpers.
  /// Refuses (event 102, kConfigMoving) a gain change while a move, jog or
  /// stop runs; true when refused.
  bool _refuseGainChangeWhileMoving();
  /// Runs `install` (which writes gain sets) under the cycle lock, the mode
  /// left as it is; false when the cycle did not take it (nothing changed).
  [[nodiscard]] bool _installGainChange(const std::function<void()>& install);
  /// A change the control cycle did not take: `copy` (when given) put back
  /// as the file was, the refusal said ("<prefix> The control cycle did not
  /// take it!") and published (102, kConfigMoving); false.
  bool _refuseNotTaken(int subject, const char* prefix, const ParameterFileCopy* copy);
  bool _busyForParameters() const;
  /// Publishes the change of `subject` as applied (event 101) and clears
  /// this thread's refusal text.
  void _configApplied(int subject);
  /// Clears this thread's refusal text.
  static void _clearConfigRefusal();
  /// A change whose file could not be written, so not put in force: says
  /// why and publishes 102 with kConfigFileNotWritten; false.
  bool _refuseNotSaved(int subject, const ParameterFileWrite& write);
  /// Says "<prefix> <why>!" and publishes the refusal of an invalid value.
  bool _refuseBound(int subject, const char* prefix, const char* why);
  /// printf for the controller's lines: while this thread holds the cycle
  /// lock the line waits in a fixed buffer of the thread and goes out once
  /// the lock is given back, so that a console that does not take it cannot
  /// keep the lock from the cycle.
  static void _say(const char* format, ...) __attribute__((format(printf, 1, 2)));
  bool _checkRobotSpecFiles();
  /// Refuses a friction or drive file that leaves the joint law without its
  /// stability margin at the start-up gains with the tool in force.
  void _refuseUnstableLaw(ParameterFileLoad& load, ParameterBounds::LawInput newcomer, const JointFriction& friction,
                          const Vector6d& armature) const;
  /// The line of an arm file refused, damaged or missing (`model` keeps the
  /// shipped values).
  static void _reportArmFile(const ParameterFileLoad& load, const char* model);
  /// The joint law's stability criterion (ParameterBounds.h) for a gain set
  /// (the joint set, or the task modes' with `taskSet`) with a tool; the
  /// refusal names the one in force (the tool unless `toolIsNew`). With
  /// parameterFileMutex held.
  BoundReason _checkLawWithTool(bool taskSet, const GainSet& gains, double toolWeight, const double* toolCom,
                                bool toolIsNew) const;
  /// ... a gain set with the tool in force.
  BoundReason _checkGainsWithTool(bool taskSet, const GainSet& gains) const;
  /// A loaded gain set that fails with the tool in force: the load marked
  /// refused with the reason, `loaded` back to `inForce`; whether it was.
  bool _refuseLoadedGains(ParameterFileLoad& load, bool taskSet, GainSet& loaded, const GainSet& inForce) const;
  /// Installs a tool setting into `robot` with its last body still as it
  /// is, the blend towards the setting's begun (cycle lock held).
  void _startToolBlend(const Zorv7::ToolSetting& setting);
  /// One cycle's step of a running tool blend (real-time cycle).
  void _blendTool(double t);
  /// Says `message` (when given; also this thread's refusal text) and
  /// publishes the refusal event 102 of `subject` with `value`; false.
  bool _refuseConfig(int subject, int value, const char* message);
  void _applyJointGainSet(const GainSet& g);
  void _storeImpedanceGains(const ImpedanceGains& g);
  /// Puts the thresholds in force on the cycle; false when it did not take them.
  [[nodiscard]] bool _applyCollisionThresholds(const CollisionThresholds& t);
  void _storeCollisionThresholds(const CollisionThresholds& t);
  void _printCollisionThresholds() const;
  /// Applies and writes the whole table; parameterFileMutex held.
  bool _writeCollisionThresholds(const CollisionThresholds& t);
  // Configuration helpers.
  /// Stores the applied TCP and frame for the getters (state held).
  void _publishAppliedConfiguration();
  /// Withdraws a request the cycle did not apply (configMutex held, the
  /// status taken back from 2): the reserved values go back to those in
  /// force, nothing is left reserved.
  void _withdrawReserved();
  bool _refuseFrameWhileMoving(int kind);
  bool _reserveFrame(int type, const LieGroup::HTransform& frame, const LieGroup::Displacement* points,
                     const TOLMMotion::Config::ReferenceFrameRaw& raw);
  bool _reserveDirect(const LieGroup::HTransform& frame, const TOLMMotion::Config::ReferenceFrameRaw* raw);
  bool _reserveFromPoints(int type, const LieGroup::Displacement& p1, const LieGroup::Displacement& p2,
                          const LieGroup::Displacement& p3, const TOLMMotion::Config::ReferenceFrameRaw* raw);
  bool _reserveTCP(const char* movingMessage, const std::function<bool(TCPSetting&)>& change);
  void _setGravityFromMountAngles(const double* angles);
  /// Ends a refused trial: no reservation, the refusal said and published,
  /// the configuration lock given back; false.
  bool _failMountTrial(int value, const char* message);
  /// Copies the measured joint state and the load the hold carries (its
  /// torque less its friction compensation, N·m); false when the hold was
  /// left or a tool blend runs, or, with `late` set, when the cycle did not
  /// take the copy in time.
  bool _sampleMountTrial(uint64_t trialSwitches, double& t, Vector6d& q, Vector6d& qdot, Vector6d& load, bool& late);
  bool _sampleMountTrialOnCycle(uint64_t trialSwitches, double& t, Vector6d& q, Vector6d& qdot, Vector6d& load);
  void _compute(double t);
  /// initController's and setPeriod's parts that write the cycle's state.
  void _initState();
  void _setPeriod(double T);
  /// RT, without the cycle's lock: the emergency stop's drive part and event
  /// 30 after skippedCycleLimit skipped ticks in a row.
  void _stopStarvedCycle(double t);
  /// RT, lock held, after the law ran: the skip* values of this tick.
  void _prepareSkippedTick();
  /// RT, without the cycle's lock: each powered joint's torque command
  /// becomes skipBias + skipHeld − skipMass·(skipKv∘q̇) − skipViscous∘q̇
  /// (this tick's q̇), within the joint's drive torque; a joint that is off
  /// keeps its command.
  void _commandSkippedTick();
  /// RT, with or without the cycle's lock: servos off, brakes on, no torque,
  /// emergency latched: the emergency stop's drive part.
  void _cutDrives();
  /// A stop, the servo switch-off or the hold reset from any thread: RT,
  /// _requestFromCycle; otherwise posted, then applied here when no cycle
  /// runs elsewhere and the state is free, or waited for (turnTimeout at
  /// most) while one does. Its answer, or CMD_ACCEPTED while it is still
  /// posted.
  int _request(CycleRequest request, double T = 0.0);
  /// RT: applies `request` now when the cycle's lock is free, else posts it.
  int _requestFromCycle(CycleRequest request, double T = 0.0);
  int _applyRequestLocked(CycleRequest request, double T);
  /// Posts `request` for the next tick (lock-free); its ticket.
  uint64_t _postRequest(CycleRequest request, double T = 0.0);
  /// The answer to the request with `ticket`, once the cycle applied it.
  bool _requestAnswered(CycleRequest request, uint64_t ticket, int& answer) const;
  /// Whether an emergency stop is posted and not yet applied (any thread).
  bool _emergencyPosted() const;
  /// The servo switch-off with the state held.
  int _turnOffServoLocked();
  int _switchDirectTeaching();
  int _selectJointOnCycle(int i, bool toggle);
  /// The answer of a command whose body a running cycle did not take in time.
  static constexpr int kNotTaken = CMD_MOVING;
  /// RT (or a caller while no cycle runs), state held: the requests posted
  /// since the last application, each answered.
  void _applyPendingRequests();
  /// Its part with the counts of `posted` (kRequestKinds of them).
  void _applyPostedRequests(const uint64_t* posted);
  int _currentTargetWaypointLocked();
  /// After an emergency stop: state that went non-finite (the observer's
  /// integral, filters and inputs, the estimate) starts again from zero, so
  /// that the arm can be switched on again after a reset.
  void _recoverFiniteState();
  // The stops and jogs with the cycle's state held: what the real-time
  // cycle calls (it never relies on the lock being recursive), and what the
  // commands call once they hold it.
  int _stopEmergencyLocked();
  int _stopExceptionLocked();
  int _stopSafeLocked();
  int _stopSlowLocked(double T);
  int _stopSlowLocked();
  int _jogStopLocked(double accTime);
  int _jointJogMoveLocked(const double* v, double accTime);
  int _jointJogStopLocked(double accTime);
  int _taskJogMoveLocked(const double* v, double accTime, int frame);
  int _taskJogStopLocked(double accTime);
  void _computeJDet();
  void _handlePhases(double t, int m, int pm);
  void _jogDeadMan();
  /// Whether the arm has come where the motion of mode `mode` took it: at
  /// rest, and (but after a stop or a jog) on the plan's last position.
  bool _settled(int mode) const;
  /// At the settle limit: publishes the finish of a motion that ended with
  /// a joint off its target (joint and error in the event) and says true.
  bool _offTarget(int mode);
  /// Publishes an event, its time the controller's when none is given.
  void _publishEvent(Events::_Event& event);
  void _setCMode(int mode);
  void _checkAndPublishCancelEvent();
  /// The cycle takes up a motion: `moving` set, counted in `motionSerial`.
  void _markMoving();
  int _targetWaypointOf(int mode);
  void _processUpdateConfiguration();
  bool _applyTCP();
  bool _applyReferenceFrame();
  void _jointSpaceControl();
  void _taskSpaceControl();
  void _runJointLaw(const Vector6d& q, const Vector6d& qdot, const Vector6d& qdD, const Vector6d& qdotD,
                    const Vector6d& qddotD, bool jointSpace);
  /// Adds the friction compensation for the law's reference velocity and the
  /// plan's velocity (rad/s) to the torque command.
  void _compensateFriction(const Vector6d& qdotRef, const Vector6d& qdotPlan);
  /// Adds what the law carries (CarriedTorque) to the torque command of the
  /// joints that are on.
  void _addCarriedTorque();
  void _gravityComp(bool takeOver = false);
  void _safeStopCountdown();
  /// The observer's step. `continued`: the law ran in the cycle before;
  /// `referenceStep`: how far its reference velocity moved since then
  /// beyond what its reference acceleration made (rad/s).
  void _momentumObserver(bool continued, const Vector6d& referenceStep);
  /// Whether the joint law ran in the cycle before this one.
  bool _lawContinues() const;
  void _estimate();
  void _taskImpedanceControl() {}
  void _installJointGains(const double* kp, const double* kv, const double* invL2sqr);
  void _installTaskGains();
  /// Clears the integral terms of both task sub-laws (the joint law runs
  /// without one: CarriedTorque carries what it would).
  void _resetIntegrals();
  /// TCP pose and velocity of the live model relative to the reference frame.
  void _currentTaskState(TaskPosition& pose, TaskVelocity& velocity) const;
  /// Publishes one event; every field not given keeps the record's default.
  void _publish(int type, int code, int sub, int value, int third, double stamp);
  void _publishRefusal(int code, int result, int third = 0);
  void _holdMeasuredPosition();
  /// Mode 0 after a finished move: its target held, the joint law's
  /// integral going on.
  void _holdFinishedTarget();
  bool _planPending() const;
  void _clearSelections();
  /// Switches to the mode of a plan just written, with the flags from which
  /// the cycle publishes its start; every plan-installing command ends here.
  void _enterPlannedMode(int mode, int kind);
  void _startStopRamp(double duration);
  void _evaluateStopRamp(double t);
  void _evaluateJointTimed(double t);
  /// Samples the constant-velocity move; a non-finite sample keeps the last
  /// finite desired pose at rest and stops slowly.
  void _evaluateConstVel(double t);
  int _selectJoint(int i, bool toggle);
  /// Result of a key whose command answers done or not.
  int _keyResult(bool done) const;
  bool _jogRefused(int jogMode, int& result);
  double _jogRampTime(double accTime) const;
  PositionJogRamp& _rotationRamp() { return taskJogInterpolator.orientation.ramp; }
  void _playExternalJoint(double t);
  void _playExternalTask(double t);
  int _checkExternalLoad(double dataPeriod, int refusalCode);
  void _prepareExternalLoad();
  bool _finishExternalLoad(uint64_t switchesBefore);
  int _failExternalLoad(bool joint);
};

}  // namespace TOLMZorv
