// Construction, start-up, the real-time entry points and the compute cycle
// with its motion-phase state machine.
#include "controller/ZorvController.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "controller/ParameterBounds.h"
#include "foundation/model/RobotSpecBounds.h"
#include "foundation/model/Zorv7Limits.h"
#include "platform/Settings.h"
#include "platform/Xenomai.h"

namespace TOLMZorv {

namespace {

constexpr double kSettleTime = 0.1;  // s a reached target settles before "finished" at least
// A motion is finished once the arm is there, not merely its plan: every
// joint within kInPosition of the plan's end and slower than kAtRest (a stop
// or a jog's end: slower only), and the arm's friction, which the law's
// model of it never matches exactly (a warm gear has a fraction of its
// cold friction), may take a moment more than the plan to get it there.
// After kSettleLimit it is finished in any case (a blocked joint).
constexpr double kInPosition = CarriedTorque::kHeldBack;  // rad
constexpr double kAtRest = 0.008;                         // rad/s
constexpr double kSettleLimit = 1.5;                      // s
constexpr double kJogDeadMan = 0.15;                      // s without a jog command before the jog ramps down
constexpr double kJogDeadManRamp = 0.2;                   // s of that ramp
constexpr double kTaskJogSingular = 0.0001;               // |jDet| below which a task jog is stopped

/// A client thread's pause between polls of what the cycle does: yields at
/// first, then sleeps 20 µs.
void pausePoll(unsigned polls) {
  if (polls < 64)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

/// The calling thread's kernel id, taken once. Initial-exec: a plain load
/// inside a plug-in too.
__attribute__((tls_model("initial-exec"))) thread_local int tThreadId = 0;
int currentThreadId() {
  if (tThreadId == 0) tThreadId = static_cast<int>(::syscall(SYS_gettid));
  return tThreadId;
}

}  // namespace

ZorvController::ZorvController() {
  for (int i = 0; i < 2; ++i) mountAnglesInForce[i].store(robot.mountAngles[i]);
  for (int i = 0; i < 6; ++i) {
    robot.servo[i] = 0;
    robot.brake[i] = 1;
  }
  taskKinematics.set(6, robot.tcpTransform, robot.refFrameTransform);
  taskKinematicsSim.set(6, robotSim.tcpTransform, robotSim.refFrameTransform);
  _publishAppliedConfiguration();
  eventGenerator = Events::EventGenerator::getInstance();
  for (auto& point : wpJointPoints) point.setZero();
}

ZorvController::~ZorvController() {
  initialized = false;
  // Said of a controller whose cycle ran: one made only to write its
  // parameter files (at the start of every run) terminated nothing.
  if (measuredValid) std::printf("ZorvController Terminated!\n");
}

void ZorvController::initController() {
  // The planning lock first (the order every command keeps; it is
  // recursive, so the motion settings below, which take it themselves,
  // follow the TCP and the frame): the start-up events come as 101 with
  // subjects 3, 4, 1, 1, 2, 2.
  std::lock_guard<std::recursive_mutex> planning(waypointMoveMutex);
  // Called before the periods begin (or again while no cycle runs): the
  // bodies run here. A running cycle that does not take them leaves the
  // controller as it was, not initialised.
  if (!onCycle([&] { _initState(); })) {
    _say("ZorvController : not initialised: the control cycle did not take it\n");
    return;
  }
  setBoundaryCondLevel(3, 3);
  setDefaultJointBlendRadius(0.08726646259971647);
  setDefaultTaskBlendRadius(0.05);
  if (!onCycle([&] {
        startTime.update();
        initialized = true;
      }))
    _say("ZorvController : not initialised: the control cycle did not take it\n");
}

void ZorvController::_initState() {
  for (int i = 0; i < 6; ++i) {
    jointGainKp[i] = 100.0;
    jointGainKv[i] = 20.0;
    jointGainInvL2sqr[i] = 1.0;
    // The task modes run the joint law on these until a task gain file loads
    // its own: left at zero, a task move would run on feed-forward alone and
    // drift off its path (a pure translation turned the tool by 27°).
    taskJointGainKp[i] = jointGainKp[i];
    taskJointGainKv[i] = jointGainKv[i];
    taskJointGainInvL2sqr[i] = jointGainInvL2sqr[i];
    taskGainKp[i] = 400.0;
    taskGainKv[i] = 40.0;
    taskGainInvL2sqr[i] = 0.0;
    jTorqueBase[i] = 500.0;
    jTorqueTangent[i] = 100.0;
    tTorqueBase[i] = 500.0;
    tTorqueTangent[i] = 100.0;
    ErrBase[i] = 1.0;
    ErrTangent[i] = 1.0;
    tConstVelTorqueBase[i] = 500.0;
    tConstVelTorqueTangent[i] = 500.0;
  }
  _installJointGains(jointGainKp, jointGainKv, jointGainInvL2sqr);
  _installTaskGains();
  // What the joint law's integral would carry, the carried torque carries.
  jointControl.integral = false;
  carried.setPeriod(period);

  const double* K = RobotSpecBounds::kLawObserverGain;
  for (int i = 0; i < 6; ++i) momentumObserver.gain[i] = K[i] / (1.0 + K[i] * period);
  momentumObserver.integral.setZero();
  momentumObserver.period = period;

  _applyTCP();
  _applyReferenceFrame();
  const double a = robot.mountAngles[0] * M_PI / 180.0;
  const double b = robot.mountAngles[1] * M_PI / 180.0;
  gravity =
      LieGroup::Vector3D(9.81 * std::sin(a) * std::cos(b), -9.81 * std::sin(a) * std::sin(b), -9.81 * std::cos(a));
}

void ZorvController::setPeriod(double T) {
  // Set before the periods begin: the body runs here.
  if (!onCycle([&] { _setPeriod(T); }))
    _say("ZorvController : the control period stays %g s: the control cycle did not take %g s\n", period, T);
}

void ZorvController::_setPeriod(double T) {
  period = T;
  doublePeriod = 2.0 * T;
  jointControl.dt = T;
  taskControl.dt = T;
  carried.setPeriod(T);
  taskControl.distributeGains();
  jointPathInterpolator.period = T;
  taskPathInterpolator.period = T;
  jointTimedInterpolator.setPeriod(T);
  taskTimedInterpolator.setPeriod(T);
  extJointPlayer.samplePeriod = T;
  extTaskRotationPlayer.samplePeriod = T;
  extTaskPositionPlayer.samplePeriod = T;
}

void ZorvController::turnOnServo() { servoWord = 0x1000; }

void ZorvController::turnOffServo() {
  // Never dropped: the next tick applies it before anything else.
  _request(kRequestServoOff);
}

int ZorvController::_turnOffServoLocked() {
  // The torque command is the cycle's alone (the control task reads it
  // without the state): the next tick zeroes it.
  servoWord = 0;
  torqueOffRequested.store(true, std::memory_order_relaxed);
  _setCMode(CMODE_HOLD);
  _holdMeasuredPosition();
  return CMD_ACCEPTED;
}

bool ZorvController::checkServoOn() const {
  if (!motionPermitted.load(std::memory_order_acquire)) return false;
  for (int i = 0; i < 6; ++i)
    if (robot.servo[i] != 1) return false;
  return true;
}

void ZorvController::reflectJointState() {
  const RTIME t0 = rt_timer_read();
  robot.update(false);
  reflectDuration = static_cast<int32_t>(rt_timer_read() - t0);
  robot.updateJacobian(false);
}

void ZorvController::update(double t) {
  // The cycle is alive: commands from other threads hand it their bodies.
  lastTickAt.store(static_cast<int64_t>(rt_timer_read()), std::memory_order_relaxed);
  tickThread.store(currentThreadId(), std::memory_order_relaxed);
  // Never wait: the state is the cycle's but while a command's body runs on
  // its caller's thread (only while no cycle ran, so at most at the cycle's
  // start). Then this tick runs without the law. It does not repeat the
  // law's last command, which may be anything up to a joint's whole torque
  // (a move's peak, a push being answered) and would drive the arm on
  // unwatched, the collision estimate frozen: the arm is carried by gravity
  // (and a held joint by what its hold adds, within what the hold puts
  // against a push) and damped instead, from values the cycle prepared for
  // itself. (Carried by gravity alone, a held wrist whose model lacked
  // 7 N·m was kicked by a skipped tick, gave way and ran 5° at 44°/s.) Not
  // for long either: a run of skipped ticks means something is wrong and
  // stops the arm.
  CycleTryLock lock(*this);
  if (!lock.owns()) {
    // An emergency stop posted meanwhile reaches the drives now; the tick
    // that has the state completes it.
    if (_emergencyPosted()) _cutDrives();
    skippedCycles.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = static_cast<uint64_t>(rt_timer_read());
    if (skippedInARow++ == 0) firstSkippedAt = now;
    const double runNs = static_cast<double>(now - firstSkippedAt);
    if (!starvedStop && skippedInARow >= skippedCycleLimit && runNs >= (skippedCycleLimit - 1) * period * 1e9 &&
        runNs >= starvedRunFloor * 1e9) {
      starvedStop = true;
      _stopStarvedCycle(t);
    }
    _commandSkippedTick();
    _publishReported();
    time = t;
    return;
  }
  // This tick's measurement first: the stops below hold the position the arm
  // has now, not the one of the last tick that had the lock.
  for (int i = 0; i < 6; ++i) {
    qMeasured[i] = robot.q[i];
    qdotMeasured[i] = robot.qdot[i];
  }
  // A hold taken before the first measurement held the model's own angles,
  // not the arm's: it holds the arm where it is found.
  if (!measuredValid) {
    measuredValid = true;
    _holdMeasuredPosition();
  }
  // The stop begun without the lock is completed with it: mode 0 on the
  // held position, integrators cleared, the running move's phase-6 event.
  if (starvedStop) _stopEmergencyLocked();
  starvedStop = false;
  skippedInARow = 0;
  // The stops posted since the last tick (the safety reactions', and every
  // client's, which never waits for a command) come before anything else
  // of this tick computes.
  _applyPendingRequests();
  // A command's body at the tick boundary: what it changes is in force for
  // this tick's law.
  _takeTurn();
  _blendTool(t);
  if (servoWord == 0x1000) {
    _computeJDet();
    _compute(t);
    _prepareSkippedTick();
  } else {
    skipTorqueReady = false;
    // Only this thread writes the torque command (the control task reads it
    // without the lock): turnOffServo's zero is written here.
    if (torqueOffRequested.exchange(false, std::memory_order_relaxed))
      for (int i = 0; i < 6; ++i) robot.tau[i] = lawTorque[i] = 0.0;
  }
  const int found = findNonFinite();
  nonFiniteFound.store(found, std::memory_order_release);
  unsigned aboveLimit = 0;
  for (int i = 0; i < 6; ++i) {
    if (!(std::fabs(robot.tau[i]) > kCommandTorqueLimit)) continue;
    aboveLimit |= 1u << i;
    torqueAboveLimitValue[i].store(robot.tau[i], std::memory_order_relaxed);
  }
  torqueAboveLimit.store(aboveLimit, std::memory_order_release);
  // A value that is not a number stays one in the observer's integral and
  // filters: they start again from zero, so that the tick after the cause is
  // gone (a sound tool restored) computes finite torques again.
  if (found != kFiniteState) _recoverFiniteState();
  cycleTargetWaypoint.store(_currentTargetWaypointLocked(), std::memory_order_relaxed);
  if (const unsigned fresh = carried.newlyNotable()) {
    for (int i = 0; i < 6; ++i)
      if (fresh & (1u << i)) notableCarriedTorque[i].store(carried.torque[i], std::memory_order_relaxed);
    notableCarried.fetch_or(fresh, std::memory_order_release);
  }
  _publishReported();
  time = t;
}

bool ZorvController::takeNotableCarried(int& joint, double& torque) {
  unsigned bits = notableCarried.load(std::memory_order_acquire);
  while (bits != 0) {
    int i = 0;
    while (!(bits & (1u << i))) ++i;
    if (notableCarried.compare_exchange_weak(bits, bits & ~(1u << i), std::memory_order_acq_rel)) {
      joint = i;
      torque = notableCarriedTorque[i].load(std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

bool ZorvController::takeOverload(bool forEvent, int& joint, double& lacked) {
  std::atomic<int>& report = forEvent ? overloadForEvent : overloadForLine;
  const int found = report.exchange(0, std::memory_order_acq_rel);
  if (found <= 0) return false;
  joint = found - 1;
  lacked = overloadLacked.load(std::memory_order_relaxed);
  return true;
}

int ZorvController::findNonFinite() const {
  const struct {
    const double* values;
    NonFiniteItem item;
  } items[] = {{&robot.tau[0], kNonFiniteTorque},
               {qd, kNonFiniteDesiredPosition},
               {qdotd, kNonFiniteDesiredVelocity},
               {p, kNonFiniteTaskPose},
               {tauext, kNonFiniteExternalTorque}};
  for (const auto& entry : items)
    for (int i = 0; i < 6; ++i)
      if (!std::isfinite(entry.values[i])) return entry.item * 8 + i;
  return kFiniteState;
}

void ZorvController::describeNonFinite(int found, char* text, size_t size) {
  if (size == 0) return;
  const int index = found % 8 + 1;
  switch (found / 8) {
    case kNonFiniteTorque: std::snprintf(text, size, "the torque command of joint %d is not a number", index); break;
    case kNonFiniteDesiredPosition:
      std::snprintf(text, size, "the desired position of joint %d is not a number", index);
      break;
    case kNonFiniteDesiredVelocity:
      std::snprintf(text, size, "the desired velocity of joint %d is not a number", index);
      break;
    case kNonFiniteTaskPose: std::snprintf(text, size, "coordinate %d of the TCP pose is not a number", index); break;
    case kNonFiniteExternalTorque:
      std::snprintf(text, size, "the estimated external torque of joint %d is not a number", index);
      break;
    case kTorqueAboveLimit:
      std::snprintf(text, size, "the torque command of joint %d lies above its limit of %.0f N·m", index,
                    kCommandTorqueLimit);
      break;
    default: std::snprintf(text, size, "the controller's state is finite"); break;
  }
}

bool ZorvController::servoOnRefused(int joint, char* why, size_t size) const {
  const int found = nonFiniteFound.load(std::memory_order_acquire);
  if (found != kFiniteState) {
    describeNonFinite(found, why, size);
    return true;
  }
  const unsigned mask = joint >= 0 && joint < 6 ? 1u << joint : 0x3Fu;
  const unsigned above = torqueAboveLimit.load(std::memory_order_acquire) & mask;
  if (above == 0) return false;
  int first = 0;
  while (!(above & (1u << first))) ++first;
  if (size > 0)
    std::snprintf(why, size, "the torque command of joint %d, %.0f N·m, lies above its limit of %.0f N·m", first + 1,
                  torqueAboveLimitValue[first].load(std::memory_order_relaxed), kCommandTorqueLimit);
  return true;
}

void ZorvController::_publishReported() {
  // Until a tick has taken the measurement, the model's joint angles; then
  // the last one taken (a tick without the cycle's state takes none and
  // repeats it, with the pose of the same tick). Only the cycle writes these.
  const double* q = _measuredQ();
  const double* qdot = _measuredQdot();
  ReportedState state;
  for (int i = 0; i < 6; ++i) {
    state.q[i] = q[i];
    state.qdot[i] = qdot[i];
    state.tau[i] = robot.tau[i];
    state.p[i] = p[i];
    state.pdot[i] = pdot[i];
  }
  reported.store(state);
}

void ZorvController::_stopStarvedCycle(double t) {
  // Without the state only what the real-time side owns is touched: the
  // drives are switched off with their brakes engaged (the emergency stop's
  // hardware part) and the latch is set; the synchronous event reaches the
  // safety subscribers on this thread.
  starvedStops.fetch_add(1, std::memory_order_release);
  _cutDrives();
  _publish(EVT_TYPE_SYNC, EVT_CYCLE_STARVED, skippedInARow, 0, cmode, t);
}

void ZorvController::_prepareSkippedTick() {
  // The live model is the cycle's only while it holds the lock (a command
  // installs a tool or a mount there): what a skipped tick needs of it is
  // taken now, at this tick's pose and velocity, and kept where no command
  // writes.
  const Vector6d law = robot.tau;
  robot.idyn(robot.qdot, Vector6d::Zero(), gravity);
  robot.massMatrix(skipMass);
  const bool holding = cmode == CMODE_HOLD;
  for (int i = 0; i < 6; ++i) {
    lawTorque[i] = law[i];
    skipBias[i] = robot.tau[i];
    skipKv[i] = jointControl.kv[i];
    skipViscous[i] = jointControl.robust ? jointControl.invL2sqr[i] : 0.0;
    // The hold's own share: what it finds the model lacks (a load, a tool
    // entry the arm does not carry, a hand resting on the arm) is carried on
    // through a skipped run, so that the run does not kick a held joint. Its
    // steady part only (a 50 ms mean): a push that has just come is not
    // answered blindly. What the hold carries has its bounds
    // (CarriedTorque.h), and the law at rest commands it anyway.
    const double held = law[i] - robot.tau[i];
    if (holding && std::isfinite(held))
      skipHeld[i] += (held - skipHeld[i]) * std::min(1.0, period / kSkipHeldMean);
    else
      skipHeld[i] = 0.0;
  }
  robot.tau = law;
  skipTorqueReady = true;
}

void ZorvController::_commandSkippedTick() {
  if (!skipTorqueReady) return;
  // The law's own answer to a move told to stop where it is, q̈ = −kv∘q̇,
  // through the mass matrix: every joint slows by kv·period a tick (0.5 % at
  // the shipped gains), none is flung by another's braking, and the arm at
  // rest is carried against gravity as the law carried it. Gravity and the
  // velocity terms are those of the last tick with the law, a few periods
  // old at most; a held joint keeps what its hold added to them.
  Vector6d qdot, slowing;
  for (int i = 0; i < 6; ++i) {
    qdot[i] = std::isfinite(robot.qdot[i]) ? robot.qdot[i] : 0.0;
    slowing[i] = skipKv[i] * qdot[i];
  }
  const Vector6d braking = skipMass * slowing;
  for (int i = 0; i < 6; ++i) {
    // A joint that is off (a stop cut the drives, this run's included) keeps
    // the command it was left with.
    if (robot.servo[i].load(std::memory_order_relaxed) != 1) continue;
    const double tau = skipBias[i] + skipHeld[i] - braking[i] - skipViscous[i] * qdot[i];
    // A model that is not a number gave the law's command none either, and
    // the control task brakes that joint: nothing to carry over.
    if (!std::isfinite(tau)) continue;
    robot.tau[i] = std::clamp(tau, -ZORV_DRIVE_PEAK_TORQUE[i], ZORV_DRIVE_PEAK_TORQUE[i]);
  }
}

void ZorvController::_cutDrives() {
  for (int i = 0; i < 6; ++i) {
    robot.servo[i] = 0;
    robot.brake[i] = 1;
    robot.tau[i] = 0.0;
  }
  emergencyLatch = true;
}

// ------------------------------------------------------ posted requests ----

uint64_t ZorvController::_postRequest(CycleRequest request, double T) {
  if (request == kRequestTimedSlowStop) pendingSlowStopTime.store(T, std::memory_order_relaxed);
  return requestsPosted[request].fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool ZorvController::_requestAnswered(CycleRequest request, uint64_t ticket, int& answer) const {
  const uint64_t word = requestAnswers[request].load(std::memory_order_acquire);
  if ((word >> 16) < ticket) return false;
  answer = static_cast<int16_t>(word & 0xFFFF);
  return true;
}

bool ZorvController::_emergencyPosted() const {
  return requestsPosted[kRequestEmergencyStop].load(std::memory_order_acquire) !=
         requestsApplied[kRequestEmergencyStop].load(std::memory_order_relaxed);
}

int ZorvController::_request(CycleRequest request, double T) {
  if (TOLMPlatform::RealtimeThread::current()) return _requestFromCycle(request, T);
  // Posted before anything else: no command lock, nothing allocated, no
  // wait on a client. A client parked in a command (preempted, paged out,
  // stopped in a debugger) holds no stop up.
  const uint64_t ticket = _postRequest(request, T);
  // No cycle to apply it (before the start, after the end, on the thread
  // that ticks, inside a body, or a cycle that stopped meanwhile): applied
  // here when the state is free. (When it is not, a body runs on another
  // thread while no cycle runs, and the next tick applies it first.) While a
  // cycle runs, its next tick applies it; the answer waits for that, a few
  // periods, or turnTimeout when the cycle is late (still posted then).
  const int64_t posted = static_cast<int64_t>(rt_timer_read());
  const int64_t limit = static_cast<int64_t>(turnTimeout.load(std::memory_order_relaxed) * 1e9);
  int answer = CMD_ACCEPTED;
  for (unsigned polls = 0; !_requestAnswered(request, ticket, answer); ++polls) {
    if (cycleState.ownedHere() || !_cycleRunsElsewhere()) {
      CycleTryLock lock(*this);
      if (lock.owns() && !applyingRequests) {
        _awaitPeriodEnd();
        _applyPendingRequests();
      }
      if (!_requestAnswered(request, ticket, answer)) return CMD_ACCEPTED;
      return answer;
    }
    if (static_cast<int64_t>(rt_timer_read()) - posted >= limit) return CMD_ACCEPTED;
    pausePoll(polls);
  }
  return answer;
}

int ZorvController::_requestFromCycle(CycleRequest request, double T) {
  // The drives are the real-time side's own: an emergency stop reaches them in
  // this cycle, whether or not the rest of the stop can follow now.
  if (request == kRequestEmergencyStop) _cutDrives();
  CycleTryLock lock(*this);
  if (lock.owns()) return _applyRequestLocked(request, T);
  _postRequest(request, T);
  return CMD_ACCEPTED;
}

int ZorvController::_applyRequestLocked(CycleRequest request, double T) {
  switch (request) {
    case kRequestEmergencyStop: return _stopEmergencyLocked();
    case kRequestExceptionStop: return _stopExceptionLocked();
    case kRequestSafeStop: return _stopSafeLocked();
    case kRequestSlowStop: return _stopSlowLocked();
    case kRequestTimedSlowStop: return _stopSlowLocked(T);
    case kRequestHoldReset:
      _holdMeasuredPosition();
      _resetIntegrals();
      return CMD_ACCEPTED;
    case kRequestServoOff: return _turnOffServoLocked();
    default: return CMD_INVALID_ARGUMENT;
  }
}

void ZorvController::_applyPendingRequests() {
  if (applyingRequests) return;
  uint64_t posted[kRequestKinds];
  bool any = false;
  for (int k = 0; k < kRequestKinds; ++k) {
    posted[k] = requestsPosted[k].load(std::memory_order_acquire);
    any = any || posted[k] != requestsApplied[k].load(std::memory_order_relaxed);
  }
  if (!any) return;
  applyingRequests = true;
  _applyPostedRequests(posted);
  applyingRequests = false;
}

void ZorvController::_applyPostedRequests(const uint64_t* posted) {
  const auto pending = [&](int k) { return posted[k] != requestsApplied[k].load(std::memory_order_relaxed); };
  const auto answer = [&](int k, int result) {
    requestsApplied[k].store(posted[k], std::memory_order_relaxed);
    requestAnswers[k].store(posted[k] << 16 | (static_cast<uint64_t>(result) & 0xFFFF), std::memory_order_release);
  };
  // The emergency stop holds the measured position and ends every motion: it
  // covers every other stop asked for (they find the arm held) and the hold
  // reset.
  if (pending(kRequestEmergencyStop)) {
    answer(kRequestEmergencyStop, _stopEmergencyLocked());
    if (pending(kRequestServoOff)) answer(kRequestServoOff, _turnOffServoLocked());
    for (int k : {kRequestHoldReset, kRequestExceptionStop})
      if (pending(k)) answer(k, CMD_ACCEPTED);
    for (int k : {kRequestSafeStop, kRequestTimedSlowStop, kRequestSlowStop})
      if (pending(k)) answer(k, CMD_ALREADY_DONE);
    return;
  }
  if (pending(kRequestServoOff)) answer(kRequestServoOff, _turnOffServoLocked());
  if (pending(kRequestHoldReset)) answer(kRequestHoldReset, _applyRequestLocked(kRequestHoldReset, 0.0));
  if (pending(kRequestExceptionStop)) answer(kRequestExceptionStop, _stopExceptionLocked());
  if (pending(kRequestSafeStop)) answer(kRequestSafeStop, _stopSafeLocked());
  if (pending(kRequestTimedSlowStop))
    answer(kRequestTimedSlowStop, _stopSlowLocked(pendingSlowStopTime.load(std::memory_order_relaxed)));
  if (pending(kRequestSlowStop)) answer(kRequestSlowStop, _stopSlowLocked());
}

void ZorvController::_computeJDet() { jDet = zorvJacobianDeterminant(qMeasured); }

void ZorvController::_compute(double t) {
  _processUpdateConfiguration();
  const int m = cmode;
  const int pm = prevMode;

  _currentTaskState(taskCurrentPose, taskCurrentVelocity);
  const Vector6d pv = taskCurrentPose.asVector();
  for (int i = 0; i < 6; ++i) p[i] = pv[i];
  for (int i = 0; i < 3; ++i) {
    pdot[i] = taskCurrentVelocity.w[i];
    pdot[i + 3] = taskCurrentVelocity.v[i];
  }

  const RTIME t0 = rt_timer_read();
  if (m == CMODE_HOLD) {
    moving = false;
    targetReachedPrev = true;
    traj(t, CMODE_HOLD);
  } else if (m == CMODE_DIRECT_TEACHING || m == CMODE_TASK_IMPEDANCE || m == CMODE_SAFE_STOP) {
    targetReached = isTargetReached();
    _markMoving();
  } else {
    if (m == CMODE_TASK_JOG && std::fabs(jDet) < kTaskJogSingular) {
      _stopSlowLocked();
      _publish(EVT_TYPE_SYNC, EVT_SINGULAR, cmode, 21, 0, t);
    }
    targetReached = isTargetReached();
    traj(t, m);
    _handlePhases(t, m, pm);
  }
  control(m, pm);
  _watchOverload();
  _processUpdateConfiguration();
  computeDuration = static_cast<int32_t>(rt_timer_read() - t0);
}

void ZorvController::_handlePhases(double t, int m, int pm) {
  const bool prev = targetReachedPrev;
  const bool reached = targetReached;
  const bool jog = (m == CMODE_JOINT_JOG || m == CMODE_TASK_JOG);
  if (prev && !reached) {
    // A command has just installed a plan.
    _markMoving();
    if (m == CMODE_SLOW_STOP)
      publishMotionEvent(PHASE_STOPPING, CMODE_SLOW_STOP, pm);
    else
      publishMotionEvent(PHASE_STARTED, m, pm);
  } else if (!prev && reached) {
    if (jog && jogActive) {
      _jogDeadMan();
    } else {
      settling = true;
      settleStartTime = t;
    }
  } else if (prev && reached) {
    if (settling && time > settleStartTime + kSettleTime && (_settled(m) || time > settleStartTime + kSettleLimit)) {
      moving = false;
      settling = false;
      settleStartTime = 0.0;
      if (m == CMODE_SLOW_STOP) {
        const int phase = (pm == CMODE_JOINT_JOG || pm == CMODE_TASK_JOG) ? PHASE_CANCELLED : PHASE_SLOW_STOPPED;
        publishMotionEvent(phase, CMODE_SLOW_STOP, pm);
      } else if (!_offTarget(m)) {
        publishMotionEvent(PHASE_FINISHED, m, pm);
      }
      _holdFinishedTarget();
      for (int i = 0; i < 6; ++i) qd[i] = qhold[i];
    } else if (jog) {
      // A jog running on at its target velocity is watched too: nothing else
      // would end it when its command stream breaks off.
      _jogDeadMan();
    }
  } else {
    _jogDeadMan();
  }
  targetReachedPrev = reached;
}

bool ZorvController::_offTarget(int mode) {
  // A move that reached the settle limit with a joint away from where its
  // plan ended (held back by an obstacle, a load beyond what it carries)
  // ended off its target: its finish says so, naming the joint furthest off
  // and by how much (rad), and the event handler's line tells it.
  if (mode == CMODE_SLOW_STOP || mode == CMODE_JOINT_JOG || mode == CMODE_TASK_JOG) return false;
  const double* q = _measuredQ();
  int worst = -1;
  double by = kInPosition;
  for (int i = 0; i < 6; ++i) {
    if (robot.servo[i] != 1) continue;
    const double off = qd[i] - q[i];
    if (std::fabs(off) >= std::fabs(by)) {
      worst = i;
      by = off;
    }
  }
  if (worst < 0) return false;
  const int code = motionEventCode(mode);
  if (code < 0) return false;
  Events::_Event event;
  event.type = EVT_TYPE_CONTROL;
  event.code = code;
  event.argInt[0] = PHASE_FINISHED;
  event.argInt[2] = worst + 1;
  event.argFloat[0] = by;
  event.time = time;
  std::snprintf(event.text, sizeof event.text, "joint %d ended %.3f deg off its target", worst + 1,
                by * 57.29577951308232);
  _publishEvent(event);
  return true;
}

bool ZorvController::_settled(int mode) const {
  // Where the plan ended: its last desired position (a task mode's, through
  // the task law's step, within the square of its error of the target).
  const bool position = mode != CMODE_SLOW_STOP && mode != CMODE_JOINT_JOG && mode != CMODE_TASK_JOG;
  const double* q = _measuredQ();
  const double* qdot = _measuredQdot();
  for (int i = 0; i < 6; ++i) {
    if (robot.servo[i] != 1) continue;
    if (!(std::fabs(qdot[i]) < kAtRest)) return false;
    if (position && !(std::fabs(qd[i] - q[i]) < kInPosition)) return false;
  }
  return true;
}

void ZorvController::_jogDeadMan() {
  if (jogActive && time > lastJogCommandTime + kJogDeadMan) _jogStopLocked(kJogDeadManRamp);
}

int ZorvController::resetQZero() {
  // Called by the event handler's threads (the reset) and on the cycle: never
  // dropped, the next tick applies it before its law.
  return _request(kRequestHoldReset);
}

void ZorvController::resetQZero(int i) {
  if (i < 0 || i > 5) return;
  // What the joint carries stays: the arm carries the same when the joint
  // comes on again.
  if (TOLMPlatform::RealtimeThread::current()) {
    // The cycle calls this every tick for a joint whose drive is off: a tick
    // on which the state is not free leaves it to the next one.
    CycleTryLock lock(*this);
    if (!lock.owns()) return;
    qhold[i] = _measuredQ()[i];
    return;
  }
  // Not taken in time: the cycle calls this itself every period the drive
  // is off.
  if (!onCycle([&] { qhold[i] = _measuredQ()[i]; })) return;
}

bool ZorvController::isTargetReached() {
  switch (cmode.load()) {
    case CMODE_HOLD: return targetReached;
    case CMODE_JOINT_PATH:
    case CMODE_JOINT_RECOVERY: return jointPathInterpolator.finished;
    case CMODE_TASK_PATH: return taskPathInterpolator.finished;
    case CMODE_SLOW_STOP: return slowStopRamp.finished;
    case CMODE_JOINT_JOG: return jointJogInterpolator.finished;
    case CMODE_TASK_JOG: return _rotationRamp().finished && taskJogInterpolator.position.finished;
    case CMODE_JOINT_TIMED: return jointTimedInterpolator.done;
    case CMODE_TASK_TIMED: return taskTimedInterpolator.done;
    case CMODE_TASK_CONST_VEL: return constVelInterpolator.finished;
    case CMODE_EXT_JOINT: return extJointPlayer.endReached;
    case CMODE_EXT_TASK:
      if (extTaskRotationPlayer.count > 0 && extTaskPositionPlayer.count > 0)
        return extTaskRotationPlayer.endReached && extTaskPositionPlayer.endReached;
      return false;
    default: return false;
  }
}

namespace {

// Index of the first waypoint whose path length is at least s; 0 when none.
int pathIndex(const double* waypointPathLengths, int count, double s) {
  for (int k = 0; k < count; ++k)
    if (waypointPathLengths[k] >= s) return k;
  return 0;
}

}  // namespace

int ZorvController::_targetWaypointOf(int mode) {
  switch (mode) {
    case CMODE_JOINT_PATH:
      return pathIndex(jointPathInterpolator.waypointPathLengths, jointPathInterpolator.waypointCount,
                       jointPathInterpolator.currentS);
    case CMODE_TASK_PATH:
      return pathIndex(taskPathInterpolator.waypointPathLengths, taskPathInterpolator.waypointCount,
                       taskPathInterpolator.currentS);
    case CMODE_TASK_CONST_VEL:
      return pathIndex(constVelInterpolator.waypointPathLengths, constVelInterpolator.waypointCount,
                       constVelInterpolator.currentS);
    case CMODE_JOINT_TIMED: {
      const int largest = jointTimedInterpolator.interpolator.curSeg();
      return largest < 0 ? 0 : 1 + largest;
    }
    case CMODE_TASK_TIMED: return 1 + taskTimedInterpolator.interpolator.getCurSeg();
    default: return -1;
  }
}

int ZorvController::getCurrentTargetWaypoint() {
  // The interpolators' progress is the cycle's: read with its state.
  if (TOLMPlatform::RealtimeThread::current()) {
    CycleTryLock lock(*this);
    return lock.owns() ? _currentTargetWaypointLocked() : cycleTargetWaypoint.load(std::memory_order_relaxed);
  }
  // Not taken in time: the value of the last tick.
  return onCycle(cycleTargetWaypoint.load(std::memory_order_relaxed), [&] { return _currentTargetWaypointLocked(); });
}

int ZorvController::_currentTargetWaypointLocked() {
  const int m = cmode;
  const bool waypointMode = m == CMODE_JOINT_PATH || m == CMODE_TASK_PATH || m == CMODE_JOINT_TIMED ||
                            m == CMODE_TASK_TIMED || m == CMODE_TASK_CONST_VEL;
  // Out of a waypoint mode, the waypoint the last move headed for as the
  // cycle last saw it: the interpolators may be planned into meanwhile (a
  // plan is made outside the cycle's lock while the cycle holds the arm).
  return waypointMode ? _targetWaypointOf(m) : cycleTargetWaypoint.load(std::memory_order_relaxed);
}

bool ZorvController::isAroundSingular(int kind) {
  const double h = (kind >= 1 && kind <= 5) ? 0.001 * kind : 0.1;
  // A measure that is not a number (the arm's state went bad) counts as
  // singular, so the guards stop the motion instead of letting it run on.
  if (!(std::fabs(jDet) >= h)) return true;
  // Elbow: joint 3 heading through its stretched position.
  if ((qdotd[2] < 0.0 && qd[2] > 0.0 && qd[2] < 0.5) || (qdotd[2] > 0.0 && qd[2] > -0.5 && qd[2] < 0.0)) return true;
  // Reach: desired TCP beyond 1 m of the shoulder and further out than the arm.
  const Eigen::Vector3d c(0.0, 0.0, 0.25);
  const Eigen::Vector3d a = taskStartPose.p - c;
  const Eigen::Vector3d b = taskActualPose.p - c;
  return a.squaredNorm() > 1.0 && a.norm() > b.norm();
}

void ZorvController::publishMotionEvent(int phase, int mode, int prevMode_) {
  int code = -1;
  int value = 0;
  double stamp = time;
  switch (phase) {
    case PHASE_STARTED:
    case PHASE_FINISHED:
      code = motionEventCode(mode);
      if (phase == PHASE_FINISHED && code == EVT_JOINT_MOVE) {
        if (targetKind == TARGET_HOME) atHome = true;
        if (targetKind == TARGET_ZERO) atZero = true;
      }
      if (phase == PHASE_FINISHED && mode == CMODE_JOINT_RECOVERY) {
        atHome = false;
        atZero = false;
      }
      break;
    case PHASE_STOPPING:
      code = prevMode_ == CMODE_JOINT_RECOVERY ? -1 : motionEventCode(prevMode_);
      stamp = -1.0;
      break;
    case PHASE_SLOW_STOPPED:
      code = (prevMode_ == CMODE_JOINT_RECOVERY || prevMode_ == CMODE_JOINT_JOG || prevMode_ == CMODE_TASK_JOG)
                 ? -1
                 : motionEventCode(prevMode_);
      if (prevMode_ == CMODE_EXT_JOINT)
        value = extJointPlayer.index;
      else if (prevMode_ == CMODE_EXT_TASK)
        value = extTaskPositionPlayer.index;
      else
        value = _targetWaypointOf(prevMode_);
      break;
    case PHASE_CANCELLED:
      if (prevMode_ == CMODE_JOINT_JOG || prevMode_ == CMODE_TASK_JOG) code = EVT_JOG;
      break;
    default: break;
  }
  // Combinations outside the table carry no code: the bus would drop them.
  if (code < 0) return;
  _publish(EVT_TYPE_CONTROL, code, phase, value, 0, stamp);
}

void ZorvController::_setCMode(int mode) {
  int old = cmode;
  if (mode == old) return;
  // A motion settling on its target ends with its mode: the next one settles
  // on its own (left set, it ended a jog as finished once at speed).
  settling = false;
  settleStartTime = 0.0;
  // The hold position for what comes next; what the law carries goes on
  // (CarriedTorque): a load the model lacks is still there.
  if (mode == CMODE_HOLD || mode == CMODE_JOINT_PATH || mode == CMODE_JOINT_TIMED || mode == CMODE_EXT_JOINT)
    _holdMeasuredPosition();
  if (mode != CMODE_TASK_JOG) jogActive = false;
  if (mode != CMODE_JOINT_PATH) selectedJoints = 0;
  if (mode != CMODE_TASK_PATH) selectedAxes = 0;
  if (old == CMODE_TASK_IMPEDANCE) {
    cmode = CMODE_HOLD;
    old = CMODE_HOLD;
  }
  if (old != CMODE_SLOW_STOP && old != CMODE_SAFE_STOP) prevMode = old;
  if (mode == CMODE_DIRECT_TEACHING || mode == CMODE_TASK_IMPEDANCE) {
    atHome = false;
    atZero = false;
  }
  if (mode == CMODE_HOLD || mode == CMODE_DIRECT_TEACHING || mode == CMODE_TASK_IMPEDANCE)
    _publish(EVT_TYPE_CONTROL, EVT_MODE_CHANGED, mode, old, 0, time);
  ++modeSwitches;
  planTimeShift = 0.0;
  cmode = mode;
}

void ZorvController::_checkAndPublishCancelEvent() {
  const int m = cmode;
  switch (m) {
    case CMODE_JOINT_PATH:
    case CMODE_TASK_PATH:
    case CMODE_JOINT_TIMED:
    case CMODE_TASK_TIMED:
    case CMODE_TASK_CONST_VEL:
    case CMODE_EXT_JOINT:
    case CMODE_EXT_TASK: {
      if (isTargetReached()) return;
      moving = false;
      targetKind = TARGET_OTHER;
      movesCutShort.fetch_add(1);
      int value;
      if (m == CMODE_EXT_JOINT)
        value = extJointPlayer.index;
      else if (m == CMODE_EXT_TASK)
        value = extTaskPositionPlayer.index;
      else
        value = _targetWaypointOf(m);
      _publish(EVT_TYPE_CONTROL, motionEventCode(m), PHASE_CANCELLED, value, 0, time);
      return;
    }
    case CMODE_JOINT_JOG:
      if (jointJogInterpolator.finished) return;
      break;
    case CMODE_TASK_JOG:
      if (_rotationRamp().finished && taskJogInterpolator.position.finished) return;
      break;
    default: return;
  }
  if (jogActive) {
    moving = false;
    targetKind = TARGET_OTHER;
    movesCutShort.fetch_add(1);
    _publish(EVT_TYPE_CONTROL, EVT_JOG, PHASE_CANCELLED, 0, 0, time);
  }
}

void ZorvController::_markMoving() {
  // The serial first: whoever sees `moving` set reads this motion's serial.
  if (moving.load()) return;
  carried.restartEstimate();
  motionSerial.fetch_add(1);
  moving = true;
}

void ZorvController::_publish(int type, int code, int sub, int value, int third, double stamp) {
  Events::_Event event;
  event.type = type;
  event.code = code;
  event.argInt[0] = sub;
  event.argInt[1] = value;
  event.argInt[2] = third;
  event.time = stamp;
  _publishEvent(event);
}

void ZorvController::_publishEvent(Events::_Event& event) {
  // A program launched or resumed marks the controller time, and takes the
  // motion events stamped before the mark as an earlier run's or its pause's
  // (they reach it through a queue, later). An event stamped with the very
  // time a mark taken in the same tick reads could be either: it goes out
  // just below that time, so that the mark is later than every stamp already
  // published.
  const double now = time.load();
  if (event.time > 0.0 && event.time == now) event.time = std::nextafter(now, 0.0);
  eventGenerator->publishEvent(event);
}

void ZorvController::_publishRefusal(int code, int result, int third) {
  _publish(EVT_TYPE_CONTROL, code, PHASE_REFUSED, result, third, time);
}

const double* ZorvController::_measuredQ() const { return measuredValid ? qMeasured : &robot.q[0]; }
const double* ZorvController::_measuredQdot() const { return measuredValid ? qdotMeasured : &robot.qdot[0]; }

const double* ZorvController::_planStartQ() const {
  const int m = cmode;
  const double* start = m == CMODE_HOLD ? qhold : m == CMODE_JOINT_JOG ? qd : nullptr;
  if (start == nullptr) return _measuredQ();
  for (int i = 0; i < 6; ++i)
    if (robot.servo[i] != 1 || !std::isfinite(start[i])) return _measuredQ();
  return start;
}

void ZorvController::_holdMeasuredPosition() {
  const double* q = _measuredQ();
  for (int i = 0; i < 6; ++i) qhold[i] = q[i];
  _releaseContact();
  carried.restartEstimate(CarriedTorque::kSettleTicks);
}

void ZorvController::_holdFinishedTarget() {
  // A finished move holds where it was going, not where the joints' friction
  // left the arm: a joint stops wherever the law's pull on it falls within
  // its friction, short of the target, and holding the measured position
  // there froze that error in for good. What the law carries goes on as it
  // was (CarriedTorque), and the hold pulls the joint on from where the
  // move left it. The target is the
  // desired joint position of the move's last cycle: the joint modes' final
  // sample, or the task law's q + J⁺·(pose error), which lands within the
  // square of that error (micrometres) of the target pose.
  //
  // A joint held back from where the plan ended by more than the
  // in-position band (an obstacle stopped a jog or a move) holds where it
  // is (CarriedTorque::heldPoint): held where the plan got, it pressed on
  // against the obstacle and ran on when it went.
  Vector6d target;
  for (int i = 0; i < 6; ++i) target[i] = qd[i];
  const double* q = _measuredQ();
  _setCMode(CMODE_HOLD);
  // Without a sound target the switch's measured position stays held.
  if (!target.allFinite()) return;
  for (int i = 0; i < 6; ++i)
    if (robot.servo[i] == 1) qhold[i] = CarriedTorque::heldPoint(target[i], q[i]);
}

void ZorvController::_currentTaskState(TaskPosition& pose, TaskVelocity& velocity) const {
  taskKinematics.kinematics(robot, pose, velocity);
}

// -------------------------------------------------------- the hand-over ----

bool ZorvController::StateOwner::try_lock() {
  const int me = currentThreadId();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return true;
  }
  int none = 0;
  if (!owner_.compare_exchange_strong(none, me, std::memory_order_acquire, std::memory_order_relaxed)) return false;
  depth_ = 1;
  return true;
}

void ZorvController::StateOwner::lock() {
  while (!try_lock()) std::this_thread::yield();
}

void ZorvController::StateOwner::unlock() {
  if (--depth_ == 0) owner_.store(0, std::memory_order_release);
}

bool ZorvController::StateOwner::ownedHere() const {
  return owner_.load(std::memory_order_relaxed) == currentThreadId();
}

void ZorvController::periodsBegin() {
  tickThread.store(currentThreadId(), std::memory_order_relaxed);
  periodsRun.store(true, std::memory_order_release);
}

void ZorvController::periodsEnd() { periodsRun.store(false, std::memory_order_release); }

void ZorvController::_awaitPeriodEnd() const {
  // The cycle's period reads the state after its tick (the task's checks and
  // records): a body or request run here meanwhile would write under those
  // reads. Taken before the period's tick, the state keeps that tick from
  // the law, and the period reads none of it (lastTickHadState); taken after
  // it, this waits for the period to end.
  if (TOLMPlatform::RealtimeThread::current() || tickThread.load(std::memory_order_relaxed) == currentThreadId())
    return;
  const int64_t from = static_cast<int64_t>(rt_timer_read());
  const int64_t limit = static_cast<int64_t>(turnTimeout.load(std::memory_order_relaxed) * 1e9);
  for (unsigned polls = 0; periodOpen.load(std::memory_order_acquire); ++polls) {
    if (static_cast<int64_t>(rt_timer_read()) - from >= limit) return;
    pausePoll(polls);
  }
}

bool ZorvController::_cycleRunsElsewhere() const {
  if (TOLMPlatform::RealtimeThread::current()) return false;
  const int ticker = tickThread.load(std::memory_order_relaxed);
  if (ticker == currentThreadId()) return false;
  if (periodsRun.load(std::memory_order_acquire) || periodOpen.load(std::memory_order_acquire)) return true;
  if (ticker == 0) return false;
  const int64_t since = static_cast<int64_t>(rt_timer_read()) - lastTickAt.load(std::memory_order_relaxed);
  return since < static_cast<int64_t>(kCycleQuiet * 1e9);
}

void ZorvController::_runDirect(void (*body)(void*), void* arg, SaidLines& lines) {
  std::lock_guard<StateOwner> state(cycleState);
  _awaitPeriodEnd();
  SaidLines::Routing routing(&lines);
  body(arg);
}

bool ZorvController::_turn(void (*body)(void*), void* arg) {
  // A body already running with the state (the cycle's, or one run on its
  // caller's thread) runs what it calls itself.
  if (cycleState.ownedHere()) {
    body(arg);
    return true;
  }
  SaidLines lines;  // printed once the command lock is given back
  std::lock_guard<std::recursive_mutex> order(commandMutex);
  if (auto hook = commandHook.load(std::memory_order_acquire)) hook(commandHookArg);
  if (!_cycleRunsElsewhere()) {
    _runDirect(body, arg, lines);
    return true;
  }
  turnBody = body;
  turnArg = arg;
  turnLines = &lines;
  turnState.store(kTurnPosted, std::memory_order_release);
  const int64_t posted = static_cast<int64_t>(rt_timer_read());
  for (unsigned polls = 0;; ++polls) {
    const int state = turnState.load(std::memory_order_acquire);
    if (state == kTurnDone) {
      turnState.store(kTurnIdle, std::memory_order_relaxed);
      return true;
    }
    if (state == kTurnPosted) {
      // A cycle that has stopped meanwhile leaves the body to its caller; a
      // running one that does not take it refuses the command.
      const bool stopped = !_cycleRunsElsewhere();
      if (stopped || static_cast<int64_t>(rt_timer_read()) - posted >=
                         static_cast<int64_t>(turnTimeout.load(std::memory_order_relaxed) * 1e9)) {
        int expected = kTurnPosted;
        if (turnState.compare_exchange_strong(expected, kTurnIdle, std::memory_order_acq_rel)) {
          if (stopped) {
            _runDirect(body, arg, lines);
            return true;
          }
          turnsRefused.fetch_add(1, std::memory_order_relaxed);
          return false;
        }
        continue;  // taken meanwhile: it is done within the tick
      }
    }
    pausePoll(polls);
  }
}

void ZorvController::_takeTurn() {
  if (turnState.load(std::memory_order_acquire) != kTurnPosted) return;
  int expected = kTurnPosted;
  if (!turnState.compare_exchange_strong(expected, kTurnTaken, std::memory_order_acq_rel)) return;
  {
    SaidLines::Routing routing(turnLines);
    turnBody(turnArg);
  }
  turnsTaken.fetch_add(1, std::memory_order_relaxed);
  turnState.store(kTurnDone, std::memory_order_release);
}

}  // namespace TOLMZorv
