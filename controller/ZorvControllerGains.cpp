// Gains, collision settings, home position and tool properties: the load,
// update and report operations around the parameter files.
//
// Threads. These run on service threads. File work happens under
// `parameterFileMutex` only, so that two updates never interleave their
// record and their file; the arrays the cycle reads are written under the
// cycle lock, which is held for copies only (never across a file access).
//
// A value that cannot be saved is not put in force: every update writes its
// file first and installs the values only once the file holds them, so the
// values in force and the files always agree and a restart changes nothing.
// The refusal says why (event 102 with kConfigFileNotWritten, a line, and
// the text lastConfigRefusal gives the front ends). A value the control
// cycle did not take (a cycle late by more than turnTimeout) is not in force
// either: the update puts its file back as it was (copied before the write)
// and refuses, saying "The control cycle did not take it!" (event 102 with
// kConfigMoving), so that the answer, the values in force, the getters and
// the files agree after every answer.
//
// No setter moves the held arm. A new gain set reaches the joint law at a
// tick boundary (under the cycle lock) where the arm stands: the hold keeps
// its position, and what the law carries besides its model, a torque
// (CarriedTorque), needs no carrying over. Nothing
// else here touches the hold. (Gain changes used to carry the arm by
// gravity compensation while the file was written and then hold it wherever
// it had got to, with the integral cleared: with a tool entry of 1 kg the
// arm did not carry, 50 rewrites of the gains in force moved it 20°.)
//
// Every value a client or a file gives is held to ParameterBounds.h first: a
// setter refuses one outside its bound before anything changes, and a file
// holding one is refused whole, its values in force kept. A new tool goes
// into the scratch model at once and into the live model's last body over a
// second: the real-time cycle steps the blend (_blendTool), under its lock.
//
// Lines are printed through _say: one said while the cycle lock is held
// waits in a fixed buffer of the thread until the lock is given back, so
// that a console that does not take it (a full pipe) cannot keep the lock
// from the cycle.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "controller/ParameterBounds.h"
#include "controller/ZorvController.h"

namespace TOLMZorv {

namespace {

void copyIn(double* dst, const std::array<double, kParameterRows>& src) {
  for (int i = 0; i < kParameterRows; ++i) dst[i] = src[i];
}

void copyOut(std::array<double, kParameterRows>& dst, const double* src) {
  for (int i = 0; i < kParameterRows; ++i) dst[i] = src[i];
}

GainSet gainSetOf(const double* kp, const double* kv, const double* invL2sqr) {
  GainSet g;
  copyOut(g.kp, kp);
  copyOut(g.kv, kv);
  copyOut(g.invL2sqr, invL2sqr);
  return g;
}

void storeGainSet(const GainSet& g, double* kp, double* kv, double* invL2sqr) {
  copyIn(kp, g.kp);
  copyIn(kv, g.kv);
  copyIn(invL2sqr, g.invL2sqr);
}

/// Prints what became of a file; the event value of a refused file (0 when
/// nothing was refused).
int reportLoad(const ParameterFileLoad& load) {
  if (!load.reason.empty()) {
    // (Loaded all the same: the collision thresholds' default file took the
    // place of a refused user file.)
    if (load)
      std::printf("ZorvController : refused %s; %s is loaded instead\n", load.reason.c_str(), load.path.c_str());
    else
      std::printf("ZorvController : refused %s; the values in force are kept\n", load.reason.c_str());
    return ZorvController::kConfigInvalidValue;
  }
  if (!load.loaded) std::printf("ZorvController : cannot load %s; the values in force are kept\n", load.path.c_str());
  return 0;
}

}  // namespace

// ------------------------------------------------------------- helpers -----

BoundReason ZorvController::_checkLawWithTool(bool taskSet, const GainSet& gains, double toolWeight,
                                              const double* toolCom, bool toolIsNew) const {
  // Called with parameterFileMutex held: every writer of the gains and the
  // tool holds it, so these are the values in force (the friction and the
  // drives' inertia are the arm's files', read once before the cycle runs).
  ParameterBounds::LawContext context;
  context.friction = &jointFriction;
  context.observerGain = momentumObserver.gain.data();
  context.period = period;
  context.driveInertia = robot.armature.data();
  return ParameterBounds::checkLawWithTool(
      taskSet ? ParameterBounds::LawSet::kTaskJoint : ParameterBounds::LawSet::kJoint, gains, toolWeight, toolCom,
      context, toolIsNew ? ParameterBounds::LawInput::kTool : ParameterBounds::LawInput::kGains);
}

BoundReason ZorvController::_checkGainsWithTool(bool taskSet, const GainSet& gains) const {
  const double com[3] = {robot.toolCom[0], robot.toolCom[1], robot.toolCom[2]};
  return _checkLawWithTool(taskSet, gains, robot.toolWeight, com, false);
}

bool ZorvController::_refuseLoadedGains(ParameterFileLoad& load, bool taskSet, GainSet& loaded,
                                        const GainSet& inForce) const {
  // A file whose gains pass their bounds row by row can still fail with the
  // tool in force: refused whole like a file with a value out of bounds.
  const ParameterBounds::Reason why = _checkGainsWithTool(taskSet, loaded);
  if (!why.refused()) return false;
  load.refused = true;
  load.reason = load.path + ": " + why.text;
  loaded = inForce;
  return true;
}

namespace {

// Where the lines said on this thread go while a command's body runs here
// (on the cycle, the body's caller's), printed by the caller once the body
// has run (bounded: what does not fit is cut, and says so). Read on the
// cycle's thread at every body it runs: in the static TLS block (a pointer),
// so that its first use there allocates nothing.
__attribute__((tls_model("initial-exec"))) thread_local ZorvController::SaidLines* tSaid = nullptr;

// The last configuration refusal of this thread, for its front end's answer.
thread_local char tRefusal[256] = "";

/// The refusal text of the command whose body runs on this thread.
char* refusalText() { return tSaid != nullptr && tSaid->refusal != nullptr ? tSaid->refusal : tRefusal; }

/// The printed line without the "ZorvController :" it starts with.
void noteRefusal(const char* line) {
  const char* text = line;
  for (const char* prefix : {"ZorvController : ", "ZorvController: "})
    if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) text += std::strlen(prefix);
  const size_t n = std::min(std::strlen(text), sizeof tRefusal - 1);  // cut when longer
  char* refusal = refusalText();
  std::memcpy(refusal, text, n);
  refusal[n] = '\0';
}

}  // namespace

ZorvController::SaidLines::SaidLines() : refusal(tRefusal) {}

ZorvController::SaidLines::Routing::Routing(SaidLines* lines) : previous_(tSaid) { tSaid = lines; }

ZorvController::SaidLines::Routing::~Routing() { tSaid = previous_; }

ZorvController::SaidLines::~SaidLines() {
  // On the caller's thread, once the body has run.
  if (length == 0) return;
  std::fwrite(text, 1, length, stdout);
  if (cut) std::fputs("ZorvController : (lines cut)\n", stdout);
  std::fflush(stdout);
}

void ZorvController::_say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SaidLines* held = tSaid;
  if (held == nullptr) {
    std::vprintf(format, args);
    va_end(args);
    return;
  }
  const size_t room = SaidLines::kRoom - held->length;
  const int n = std::vsnprintf(held->text + held->length, room, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < room) {
    held->length += static_cast<size_t>(n);
    return;
  }
  // What does not fit is left out whole (the buffer keeps the lines before).
  held->text[held->length] = '\0';
  held->cut = true;
}

const char* ZorvController::lastConfigRefusal() { return tRefusal; }

bool ZorvController::_refuseConfig(int subject, int value, const char* message) {
  // The event first: a line to a console that does not take it may keep a
  // caller without the cycle's lock waiting, but never keeps the refusal
  // from its subscribers.
  if (message != nullptr) noteRefusal(message);
  _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, subject, value, 0, time);
  if (message != nullptr) _say("%s\n", message);
  return false;
}

bool ZorvController::_refuseBound(int subject, const char* prefix, const char* why) {
  char line[512];
  if (std::snprintf(line, sizeof line, "%s %s!", prefix, why) < 0) line[0] = '\0';
  return _refuseConfig(subject, kConfigInvalidValue, line);
}

bool ZorvController::_refuseNotSaved(int subject, const ParameterFileWrite& write) {
  char line[512];
  if (std::snprintf(line, sizeof line, "ZorvController : not saved, so not in force (the values in force are kept): %s",
                    write.error.c_str()) < 0)
    line[0] = '\0';
  return _refuseConfig(subject, kConfigFileNotWritten, line);
}

void ZorvController::_clearConfigRefusal() { refusalText()[0] = '\0'; }

void ZorvController::_configApplied(int subject) {
  _clearConfigRefusal();
  _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, subject, 0, 0, time);
}

bool ZorvController::_busyForParameters() const {
  // Idle, direct teaching and impedance hold no plan; every other mode runs a
  // move, a jog or a stop (or has one accepted that the cycle has not taken up).
  const int m = cmode;
  return m != CMODE_HOLD && m != CMODE_DIRECT_TEACHING && m != CMODE_TASK_IMPEDANCE;
}

bool ZorvController::_refuseNotTaken(int subject, const char* prefix, const ParameterFileCopy* copy) {
  char line[768];
  int n = std::snprintf(line, sizeof line, "%s The control cycle did not take it!", prefix);
  if (copy != nullptr) {
    const ParameterFileWrite restored = parameterFiles.restore(*copy);
    if (!restored.ok && n >= 0 && static_cast<size_t>(n) < sizeof line)
      n = std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %s could not be put back as it was: %s",
                        copy->path.c_str(), restored.error.c_str());
  }
  if (n < 0) line[0] = '\0';
  return _refuseConfig(subject, kConfigMoving, line);
}

bool ZorvController::_refuseGainChangeWhileMoving() {
  // A running move keeps the gains it was planned and started with.
  bool busy = false;
  if (!onCycle([&] { busy = _busyForParameters(); }))
    return !_refuseNotTaken(CFG_GAINS, "ZorvController : Gain Tuning failed.", nullptr);
  if (!busy) return false;
  _refuseConfig(CFG_GAINS, kConfigMoving, "ZorvController : Gain Tuning failed. The robot is already moving!");
  return true;
}

bool ZorvController::_installGainChange(const std::function<void()>& install) {
  // The mode stays as it is (the hold, direct teaching, impedance). A move a
  // command started since the check gets the new set too: the file holds it,
  // and it lies within the bounds every set keeps.
  // What the law carries is a torque: the new set takes it as it is.
  return onCycle([&] { install(); });
}

GainSet ZorvController::_jointGainSet() const { return gainSetOf(jointGainKp, jointGainKv, jointGainInvL2sqr); }

GainSet ZorvController::_taskJointGainSet() const {
  return gainSetOf(taskJointGainKp, taskJointGainKv, taskJointGainInvL2sqr);
}

GainSet ZorvController::_taskLawGainSet() const { return gainSetOf(taskGainKp, taskGainKv, taskGainInvL2sqr); }

ImpedanceGains ZorvController::_impedanceGains() const {
  ImpedanceGains g;
  copyOut(g.mass, impedanceMass);
  copyOut(g.damping, impedanceDamping);
  copyOut(g.stiffness, impedanceStiffness);
  copyOut(g.invL2sqr, impedanceInvL2sqr);
  return g;
}

CollisionThresholds ZorvController::_collisionThresholds() const {
  CollisionThresholds t;
  for (int j = 0; j < kParameterRows; ++j)
    t.rows[j] = {jTorqueBase[j],         jTorqueTangent[j],         tTorqueBase[j], tTorqueTangent[j],
                 tConstVelTorqueBase[j], tConstVelTorqueTangent[j], ErrBase[j],     ErrTangent[j]};
  return t;
}

void ZorvController::_storeImpedanceGains(const ImpedanceGains& g) {
  copyIn(impedanceMass, g.mass);
  copyIn(impedanceDamping, g.damping);
  copyIn(impedanceStiffness, g.stiffness);
  copyIn(impedanceInvL2sqr, g.invL2sqr);
}

void ZorvController::_applyJointGainSet(const GainSet& g) {
  storeGainSet(g, jointGainKp, jointGainKv, jointGainInvL2sqr);
  _installJointGains(jointGainKp, jointGainKv, jointGainInvL2sqr);
}

bool ZorvController::_applyCollisionThresholds(const CollisionThresholds& t) {
  return onCycle([&] { _storeCollisionThresholds(t); });
}

void ZorvController::_storeCollisionThresholds(const CollisionThresholds& t) {
  for (int j = 0; j < kParameterRows; ++j) {
    const CollisionThresholds::Row& r = t.rows[j];
    jTorqueBase[j] = r[kJointTorqueBase];
    jTorqueTangent[j] = r[kJointTorqueTangent];
    tTorqueBase[j] = r[kTaskTorqueBase];
    tTorqueTangent[j] = r[kTaskTorqueTangent];
    tConstVelTorqueBase[j] = r[kTaskConstVelTorqueBase];
    tConstVelTorqueTangent[j] = r[kTaskConstVelTorqueTangent];
    ErrBase[j] = r[kErrorBase];
    ErrTangent[j] = r[kErrorTangent];
  }
  // The thresholds judge the law's torques; the law and what it carries are
  // left as they are.
}

// --------------------------------------------------------------- gains -----

bool ZorvController::setJointGains() {
  std::printf("Joint Gain Tuning\n");
  std::lock_guard<std::mutex> files(parameterFileMutex);
  if (_refuseGainChangeWhileMoving()) return false;
  GainSet g = _jointGainSet();
  ParameterFileLoad load = parameterFiles.loadJointGains(g);
  if (load) _refuseLoadedGains(load, false, g, _jointGainSet());
  const int refusal = reportLoad(load);
  if (refusal != 0) return _refuseConfig(CFG_GAINS, refusal, nullptr);
  for (int i = 0; i < kParameterRows; ++i)
    std::printf("Joint %i: Kp %f Kv %f InvL2Sqr %f\n", i, g.kp[i], g.kv[i], g.invL2sqr[i]);
  if (!_installGainChange([&] { _applyJointGainSet(g); }))
    return _refuseNotTaken(CFG_GAINS, "ZorvController : Joint Gain Tuning failed.", nullptr);
  _configApplied(CFG_GAINS);
  return true;
}

bool ZorvController::updateJointGains(int i, double kp, double kv, double invL2sqr) {
  if (!isParameterIndex(i))
    return _refuseConfig(CFG_GAINS, kConfigInvalidValue,
                         "ZorvController : Update Joint Gains failed. Invalid joint index or value!");
  const ParameterBounds::Reason why = ParameterBounds::checkJointGains(i, kp, kv, invL2sqr);
  if (why.refused()) return _refuseBound(CFG_GAINS, "ZorvController : Update Joint Gains failed.", why.text);
  std::lock_guard<std::mutex> files(parameterFileMutex);
  GainSet g = _jointGainSet();
  g.set(i, kp, kv, invL2sqr);
  const ParameterBounds::Reason law = _checkGainsWithTool(false, g);
  if (law.refused()) return _refuseBound(CFG_GAINS, "ZorvController : Update Joint Gains failed.", law.text);
  if (_refuseGainChangeWhileMoving()) return false;
  const ParameterFileCopy before = parameterFiles.copyOf(ControllerParameterFiles::kJointGainFile);
  const ParameterFileWrite write = parameterFiles.writeJointGains(g);
  if (!write.ok) return _refuseNotSaved(CFG_GAINS, write);
  if (!_installGainChange([&] { _applyJointGainSet(g); }))
    return _refuseNotTaken(CFG_GAINS, "ZorvController : Update Joint Gains failed.", &before);
  _configApplied(CFG_GAINS);
  return true;
}

bool ZorvController::getJointGains(int i, double& kp, double& kv, double& invL2sqr) const {
  std::lock_guard<std::mutex> files(parameterFileMutex);
  return _jointGainSet().get(i, kp, kv, invL2sqr);
}

bool ZorvController::setTaskGains() {
  std::printf("Task Gain Tuning\n");
  std::lock_guard<std::mutex> files(parameterFileMutex);
  if (_refuseGainChangeWhileMoving()) return false;
  GainSet taskJoint = _taskJointGainSet();
  GainSet taskLaw = _taskLawGainSet();
  ParameterFileLoad load = parameterFiles.loadTaskGains(taskJoint, taskLaw);
  if (load && _refuseLoadedGains(load, true, taskJoint, _taskJointGainSet())) taskLaw = _taskLawGainSet();
  const int refusal = reportLoad(load);
  if (refusal != 0) return _refuseConfig(CFG_GAINS, refusal, nullptr);
  for (int i = 0; i < kParameterRows; ++i)
    if (load.rowMask & (1u << i))
      std::printf("Task - Joint[%i]: Kp %f Kv %f InvL2Sqr %f\n", i, taskJoint.kp[i], taskJoint.kv[i],
                  taskJoint.invL2sqr[i]);
  if (!_installGainChange([&] {
        storeGainSet(taskJoint, taskJointGainKp, taskJointGainKv, taskJointGainInvL2sqr);
        storeGainSet(taskLaw, taskGainKp, taskGainKv, taskGainInvL2sqr);
        _installTaskGains();
      }))
    return _refuseNotTaken(CFG_GAINS, "ZorvController : Task Gain Tuning failed.", nullptr);
  _configApplied(CFG_GAINS);
  return true;
}

bool ZorvController::updateTaskGains(int i, double kp, double kv, double invL2sqr) {
  if (!isParameterIndex(i))
    return _refuseConfig(CFG_GAINS, kConfigInvalidValue,
                         "ZorvController : Update Task Gains failed. Invalid joint index or value!");
  // The task modes run the joint law on this set: the same bounds.
  const ParameterBounds::Reason why = ParameterBounds::checkJointGains(i, kp, kv, invL2sqr);
  if (why.refused()) return _refuseBound(CFG_GAINS, "ZorvController : Update Task Gains failed.", why.text);
  std::lock_guard<std::mutex> files(parameterFileMutex);
  GainSet g = _taskJointGainSet();
  g.set(i, kp, kv, invL2sqr);
  const ParameterBounds::Reason law = _checkGainsWithTool(true, g);
  if (law.refused()) return _refuseBound(CFG_GAINS, "ZorvController : Update Task Gains failed.", law.text);
  if (_refuseGainChangeWhileMoving()) return false;
  const ParameterFileCopy before = parameterFiles.copyOf(ControllerParameterFiles::kTaskGainFile);
  const ParameterFileWrite write = parameterFiles.writeTaskGains(g);
  if (!write.ok) return _refuseNotSaved(CFG_GAINS, write);
  // The task modes install this set into the joint law each cycle; the hold
  // runs on the joint set and does not see it.
  if (!_installGainChange([&] { storeGainSet(g, taskJointGainKp, taskJointGainKv, taskJointGainInvL2sqr); }))
    return _refuseNotTaken(CFG_GAINS, "ZorvController : Update Task Gains failed.", &before);
  _configApplied(CFG_GAINS);
  return true;
}

bool ZorvController::getTaskGains(int i, double& kp, double& kv, double& invL2sqr) const {
  std::lock_guard<std::mutex> files(parameterFileMutex);
  return _taskJointGainSet().get(i, kp, kv, invL2sqr);
}

bool ZorvController::setTaskImpedanceGains() {
  std::lock_guard<std::mutex> files(parameterFileMutex);
  if (_refuseGainChangeWhileMoving()) return false;
  std::printf("Task Gain Tuning Impedance\n");
  ImpedanceGains g = _impedanceGains();
  const ParameterFileLoad load = parameterFiles.loadImpedanceGains(g);
  const int refusal = reportLoad(load);
  for (int k = 0; k < load.rows + load.ignoredRows; ++k) std::printf("Detect impedance\n");
  static const char* const kLabels[] = {"X: ", "Y: ", "Z: ", "U: ", "V: "};  // w prints nothing
  for (int xyzuvw = 0; xyzuvw < 5; ++xyzuvw) {
    const int a = taskLawAxis(xyzuvw);
    if (load.rowMask & (1u << a))
      std::printf("%sMass %f Damping %f Stiffness %f InvL2sqr %f\n", kLabels[xyzuvw], g.mass[a], g.damping[a],
                  g.stiffness[a], g.invL2sqr[a]);
  }
  if (refusal != 0) return _refuseConfig(CFG_GAINS, refusal, nullptr);
  if (!_installGainChange([&] { _storeImpedanceGains(g); }))
    return _refuseNotTaken(CFG_GAINS, "ZorvController : Impedance Gain Tuning failed.", nullptr);
  _configApplied(CFG_GAINS);
  return true;
}

bool ZorvController::updateImpedanceGains(int i, double mass, double damping, double stiffness, double invL2sqr) {
  if (!isParameterIndex(i))
    return _refuseConfig(CFG_GAINS, kConfigInvalidValue,
                         "ZorvController : Update Impedance Gains failed. Invalid axis index or value!");
  const ParameterBounds::Reason why = ParameterBounds::checkImpedanceGains(mass, damping, stiffness, invL2sqr);
  if (why.refused()) return _refuseBound(CFG_GAINS, "ZorvController : Update Impedance Gains failed.", why.text);
  std::lock_guard<std::mutex> files(parameterFileMutex);
  if (_refuseGainChangeWhileMoving()) return false;
  ImpedanceGains g = _impedanceGains();
  g.set(i, mass, damping, stiffness, invL2sqr);
  const ParameterFileCopy before = parameterFiles.copyOf(ControllerParameterFiles::kImpedanceGainFile);
  const ParameterFileWrite write = parameterFiles.writeImpedanceGains(g);
  if (!write.ok) return _refuseNotSaved(CFG_GAINS, write);
  if (!_installGainChange([&] { _storeImpedanceGains(g); }))
    return _refuseNotTaken(CFG_GAINS, "ZorvController : Update Impedance Gains failed.", &before);
  _configApplied(CFG_GAINS);
  return true;
}

bool ZorvController::getImpedanceGains(int i, double& mass, double& damping, double& stiffness,
                                       double& invL2sqr) const {
  std::lock_guard<std::mutex> files(parameterFileMutex);
  return _impedanceGains().get(i, mass, damping, stiffness, invL2sqr);
}

bool ZorvController::resetGains() {
  // In force without a file (the gain file is left as it is): the one gain
  // operation that saves nothing, by design of the key that calls it.
  std::lock_guard<std::mutex> files(parameterFileMutex);
  if (_refuseGainChangeWhileMoving()) return false;
  GainSet shipped;
  for (int i = 0; i < kParameterRows; ++i) shipped.set(i, kShippedJointKp, kShippedJointKv, kShippedJointInvL2sqr);
  if (!_installGainChange([&] { _applyJointGainSet(shipped); }))
    return _refuseNotTaken(CFG_GAINS, "ZorvController : Reset Gains failed.", nullptr);
  _configApplied(CFG_GAINS);
  return true;
}

// The loads keep what the law carries (CarriedTorque): a gain set changes
// nothing of it, and clearing it would let the held arm sag by whatever it
// was carrying.
bool ZorvController::loadJointGains() { return setJointGains(); }

bool ZorvController::loadTaskGains() {
  bool ok = setTaskImpedanceGains();
  ok = setTaskGains() && ok;
  return ok;
}

bool ZorvController::loadGains() {
  bool ok = setJointGains();
  ok = setTaskGains() && ok;
  ok = setCollisionThreshold() && ok;
  ok = setCollisionThresholdLev() && ok;
  return ok;
}

// --------------------------------------------------- collision settings -----

void ZorvController::_printCollisionThresholds() const {
  for (int j = 0; j < kParameterRows; ++j) {
    std::printf("Joint %i: Joint Torque Threshold %f + Level * %f\n", j, jTorqueBase[j], jTorqueTangent[j]);
    std::printf("Joint %i: Task Torque Threshold %f + Level * %f\n", j, tTorqueBase[j], tTorqueTangent[j]);
    std::printf("Joint %i: Task ConstVel Torque Threshold %f + Level * %f\n", j, tConstVelTorqueBase[j],
                tConstVelTorqueTangent[j]);
    std::printf("Joint %i: Error Threshold %f + Level * %f\n", j, ErrBase[j], ErrTangent[j]);
  }
  std::printf("\n");
}

bool ZorvController::setCollisionThreshold() {
  std::printf("Collision Detection Threshold\n");
  std::lock_guard<std::mutex> files(parameterFileMutex);
  CollisionThresholds t = _collisionThresholds();
  const ParameterFileLoad load = parameterFiles.loadCollisionThresholds(t);
  const int refusal = reportLoad(load);
  if (!_applyCollisionThresholds(t))
    return _refuseNotTaken(CFG_COLLISION, "ZorvController : Collision Detection Threshold failed.", nullptr);
  _printCollisionThresholds();
  if (refusal != 0) return _refuseConfig(CFG_COLLISION, refusal, nullptr);
  _configApplied(CFG_COLLISION);
  return true;
}

bool ZorvController::_writeCollisionThresholds(const CollisionThresholds& t) {
  const ParameterFileCopy before = parameterFiles.copyOf(ControllerParameterFiles::kUserCollisionFile);
  const ParameterFileWrite write = parameterFiles.writeCollisionThresholds(t);
  if (!write.ok) return _refuseNotSaved(CFG_COLLISION, write);
  if (!_applyCollisionThresholds(t))
    return _refuseNotTaken(CFG_COLLISION, "ZorvController : Update Collision Detection Threshold failed.", &before);
  _configApplied(CFG_COLLISION);
  return true;
}

bool ZorvController::updateCollisionThreshold(int i, double jTorqueBase_, double jTorqueTangent_, double tTorqueBase_,
                                              double tTorqueTangent_, double tConstVelTorqueBase_,
                                              double tConstVelTorqueTangent_, double ErrBase_, double ErrTangent_) {
  const double row[kCollisionThresholdColumns] = {jTorqueBase_,    jTorqueTangent_,      tTorqueBase_,
                                                  tTorqueTangent_, tConstVelTorqueBase_, tConstVelTorqueTangent_,
                                                  ErrBase_,        ErrTangent_};
  if (!isParameterIndex(i))
    return _refuseConfig(CFG_COLLISION, kConfigInvalidValue,
                         "ZorvController : Update Collision Detection Threshold failed. Invalid joint index or value!");
  const ParameterBounds::Reason why = ParameterBounds::checkCollisionThresholds(row);
  if (why.refused())
    return _refuseBound(CFG_COLLISION, "ZorvController : Update Collision Detection Threshold failed.", why.text);
  std::printf("Updating Collision Detection Threshold\n");
  std::lock_guard<std::mutex> files(parameterFileMutex);
  CollisionThresholds t = _collisionThresholds();
  t.setRow(i, row);
  return _writeCollisionThresholds(t);
}

bool ZorvController::updateCollisionThresholds(const double table[6][8]) {
  CollisionThresholds t;
  if (table == nullptr)
    return _refuseConfig(CFG_COLLISION, kConfigInvalidValue,
                         "ZorvController : Update Collision Detection Threshold failed. Invalid value!");
  for (int j = 0; j < kParameterRows; ++j) {
    const ParameterBounds::Reason why = ParameterBounds::checkCollisionThresholds(table[j]);
    if (!why.refused()) continue;
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "ZorvController : Update Collision Detection Threshold failed. Joint %d:", j);
    return _refuseBound(CFG_COLLISION, prefix, why.text);
  }
  t.setAll(table);
  std::printf("Updating Collision Detection Threshold\n");
  std::lock_guard<std::mutex> files(parameterFileMutex);
  return _writeCollisionThresholds(t);
}

bool ZorvController::getCollisionThreshold(int i, double& jTorqueBase_, double& jTorqueTangent_, double& tTorqueBase_,
                                           double& tTorqueTangent_, double& tConstVelTorqueBase_,
                                           double& tConstVelTorqueTangent_, double& ErrBase_,
                                           double& ErrTangent_) const {
  double row[kCollisionThresholdColumns];
  {
    std::lock_guard<std::mutex> files(parameterFileMutex);
    if (!_collisionThresholds().getRow(i, row)) return false;
  }
  jTorqueBase_ = row[kJointTorqueBase];
  jTorqueTangent_ = row[kJointTorqueTangent];
  tTorqueBase_ = row[kTaskTorqueBase];
  tTorqueTangent_ = row[kTaskTorqueTangent];
  tConstVelTorqueBase_ = row[kTaskConstVelTorqueBase];
  tConstVelTorqueTangent_ = row[kTaskConstVelTorqueTangent];
  ErrBase_ = row[kErrorBase];
  ErrTangent_ = row[kErrorTangent];
  return true;
}

bool ZorvController::setCollisionThresholdLev() {
  std::lock_guard<std::mutex> files(parameterFileMutex);
  int level = collisionLevel.load();
  const ParameterFileLoad load = parameterFiles.loadCollisionLevel(level);
  reportLoad(load);
  collisionLevel = level;
  std::printf("Collision Threshold Compensation Level : %d\n", level);
  _configApplied(CFG_COLLISION);
  return true;
}

int ZorvController::updateCollisionThresholdLev(int level) {
  const int clamped = clampCollisionLevel(level);
  std::lock_guard<std::mutex> files(parameterFileMutex);
  const ParameterFileWrite write = parameterFiles.writeCollisionLevel(clamped);
  if (!write.ok) {
    _refuseNotSaved(CFG_COLLISION, write);
    return 0;
  }
  collisionLevel = clamped;
  std::printf("Collision detection level(%d) is updated...\n", clamped);
  _configApplied(CFG_COLLISION);
  return clamped;
}

// ------------------------------------------------- home and tool -----------

bool ZorvController::updateJointHome() {
  Vector6d q;
  if (!onCycle([&] {
        const double* measured = _measuredQ();
        for (int i = 0; i < 6; ++i) q[i] = measured[i];
      }))
    return _refuseConfig(CFG_HOME_POSITION, kConfigMoving,
                         "ZorvController : Home Position Update failed. The control cycle did not take it!");
  return updateJointHome(q);
}

bool ZorvController::updateJointHome(const Vector6d& qHome) {
  std::printf("Home Position Update\n");
  HomePosition home;
  for (int i = 0; i < 6; ++i) {
    home.jointRad[i] = qHome[i];
    const ParameterBounds::Reason why = ParameterBounds::checkHomeJoint(i, qHome[i]);
    if (why.refused())
      return _refuseBound(CFG_HOME_POSITION, "ZorvController : Home Position Update failed.", why.text);
  }
  std::lock_guard<std::mutex> files(parameterFileMutex);
  const ParameterFileCopy before = parameterFiles.copyOf(ControllerParameterFiles::kHomePositionFile);
  const ParameterFileWrite write = parameterFiles.writeHomePosition(home);
  if (!write.ok) return _refuseNotSaved(CFG_HOME_POSITION, write);
  // Read back from the file (the home in force is what a restart loads, three
  // decimals of a degree) before any lock: the cycle's lock and the scratch
  // lock are held only to put the values in.
  Vector6d fromFile = robot.jointHome;
  int fault = robot.fileFaults & Zorv7::kHomeFileFault;
  robot.readJointHome(fromFile, fault);
  if (!onCycle([&] { robot.installJointHome(fromFile, fault); }))
    return _refuseNotTaken(CFG_HOME_POSITION, "ZorvController : Home Position Update failed.", &before);
  std::printf("Home Position Set\n");
  {
    std::lock_guard<std::mutex> scratch(taskKinematicsSimMutex);
    robotSim.installJointHome(fromFile, fault);
  }
  _configApplied(CFG_HOME_POSITION);
  return true;
}

void ZorvController::getJointHome(Vector6d& out) {
  std::lock_guard<std::mutex> files(parameterFileMutex);
  for (int i = 0; i < 6; ++i) out[i] = robot.jointHome[i];
}

int ZorvController::updateToolProperty(double weight, double xcom, double ycom, double zcom) {
  ToolProperties tool;
  tool.weight = weight;
  tool.com = {xcom, ycom, zcom};
  std::lock_guard<std::mutex> files(parameterFileMutex);
  static const char* const kPrefix = "ZorvController : Update Tool Properties Failed.";
  const auto busy = [&] {
    if (!moving && !_busyForParameters()) return false;
    _refuseConfig(CFG_TOOL_PROPERTIES, 0,
                  "ZorvController : Update Tool Properties Failed. The robot is already moving!");
    return true;
  };
  bool refused = false;
  if (!onCycle([&] { refused = busy(); })) return _refuseNotTaken(CFG_TOOL_PROPERTIES, kPrefix, nullptr);
  if (refused) return 0;
  // The checks run without the cycle's state (the stability criterion takes
  // milliseconds, and the cycle never waits): the gains and the tool in
  // force change only under parameterFileMutex, held here.
  ParameterBounds::Reason why = ParameterBounds::checkTool(weight, tool.com.data());
  if (!why.refused()) {
    // The model takes its tool from the file, which keeps six decimals: the
    // bounds judge the values as they will be read back (a weight just
    // under its limit could round over it, and the file be refused).
    for (double* v : {&tool.weight, &tool.com[0], &tool.com[1], &tool.com[2]}) {
      char text[64];
      std::snprintf(text, sizeof text, "%.6f", *v);
      *v = std::strtod(text, nullptr);
    }
    why = ParameterBounds::checkTool(tool.weight, tool.com.data());
  }
  // Then with both gain sets the cycle runs the joint law on.
  if (!why.refused()) why = _checkLawWithTool(false, _jointGainSet(), tool.weight, tool.com.data(), true);
  if (!why.refused()) why = _checkLawWithTool(true, _taskJointGainSet(), tool.weight, tool.com.data(), true);
  if (why.refused()) {
    _refuseBound(CFG_TOOL_PROPERTIES, "ZorvController : Update Tool Properties Failed.", why.text);
    return 0;
  }
  if (!onCycle([&] {
        refused = busy();
        if (!refused) _setCMode(CMODE_HOLD);
      }))
    return _refuseNotTaken(CFG_TOOL_PROPERTIES, kPrefix, nullptr);
  if (refused) return 0;
  const ParameterFileCopy before = parameterFiles.copyOf(ControllerParameterFiles::kToolPropertiesFile);
  const ParameterFileWrite write = parameterFiles.writeToolProperties(tool);
  if (!write.ok) {
    // The model takes its tool from the file only: nothing has changed.
    _refuseNotSaved(CFG_TOOL_PROPERTIES, write);
    return 0;
  }
  // Read and built aside; the locks are held only to put the values in.
  const std::unique_ptr<Zorv7::ToolSetting> setting(new Zorv7::ToolSetting(robot.readToolSetting()));
  if ((setting->fault & Zorv7::kToolFileFault) != 0) {
    // The file was written but does not read back (the reader said why):
    // the tool in force stays, the file is put back, and the caller hears
    // of it.
    const ParameterFileWrite restored = parameterFiles.restore(before);
    if (!restored.ok)
      std::printf("ZorvController : %s could not be put back as it was: %s\n", before.path.c_str(),
                  restored.error.c_str());
    _refuseConfig(CFG_TOOL_PROPERTIES, kConfigFileNotWritten,
                  "ZorvController : Update Tool Properties Failed. The tool file does not read back!");
    return 0;
  }
  if (!onCycle([&] { _startToolBlend(*setting); })) return _refuseNotTaken(CFG_TOOL_PROPERTIES, kPrefix, &before);
  {
    std::lock_guard<std::mutex> scratch(taskKinematicsSimMutex);
    robotSim.installToolSetting(*setting);
  }
  std::printf("tWeight: %f, Xcom: %f, Ycom: %f, Zcom: %f\n", setting->weight, setting->com.x(), setting->com.y(),
              setting->com.z());
  _configApplied(CFG_TOOL_PROPERTIES);
  return 1;
}

void ZorvController::_startToolBlend(const Zorv7::ToolSetting& setting) {
  // Installed in one cycle, a tool changed the gravity and inertia terms by
  // up to its weight times its lever at once: the arm jumped (6° at up to
  // 150°/s for the entry of a 6 kg load it carried). The law takes it in over
  // a second instead, from wherever a blend still running has got to.
  toolBlend.from = robot.links[6]._inertia;
  toolBlend.to = setting.inertia[6];
  // A last body that is no body (a value that is not a number) is not
  // blended from: the sound tool is in force at once.
  const TOLMFoundation::Inertia& from = toolBlend.from;
  if (!std::isfinite(from.mass) || !from.com.allFinite() || !from.rotational().allFinite())
    toolBlend.from = toolBlend.to;
  toolBlend.start = -1.0;
  toolBlend.active = true;
  robot.installToolSetting(setting);
  robot.links[6]._inertia = toolBlend.from;
}

void ZorvController::_blendTool(double t) {
  if (!toolBlend.active) return;
  if (toolBlend.start < 0.0) toolBlend.start = t;
  const double s = (t - toolBlend.start) / kToolBlendTime;
  if (s >= 1.0) {
    robot.links[6]._inertia = toolBlend.to;
    toolBlend.active = false;
    return;
  }
  // Smooth at both ends: the torques change without a kink.
  robot.links[6]._inertia = TOLMFoundation::Inertia::blend(toolBlend.from, toolBlend.to, s * s * (3.0 - 2.0 * s));
}

bool ZorvController::_checkRobotSpecFiles() {
  // The models read the robot-spec files through their bounded readers while
  // they are built, and keep the shipped values where a file was refused or
  // damaged (each printed why): nothing is left to undo here.
  //
  // The friction model is the arm's own, read here (once, before the cycle
  // runs) through its bounded reader. A file refused, damaged or missing
  // leaves the shipped values, the arm as built, which is no value the
  // controller cannot trust: a model off the arm's friction only leaves more
  // or less to what the law carries, within the bounds it never drives a joint,
  // so the drives may go on with it (unlike drive data the start-up refused).
  //
  // So are the drives' inertia, the model's share of each joint's inertia
  // that no link has (refused, damaged or missing: the drives as built).
  // Each is also held to the joint law's stability criterion with the other
  // and the tool in force, at the gains the controller starts with (a gain
  // file read later is held to them in turn).
  for (int j = 0; j < 6; ++j) robot.armature[j] = RobotSpecBounds::kDriveInertia[j];
  JointFrictionTable friction;
  ParameterFileLoad load =
      RobotSpecFiles::readJointFriction(RobotSpecFiles::path(RobotSpecFiles::kJointFrictionFile), friction);
  JointFriction model;
  model.setArmFriction(friction.coulomb, friction.viscous);
  if (load.loaded && !load.refused)
    _refuseUnstableLaw(load, ParameterBounds::LawInput::kFriction, model, robot.armature);
  if (load.refused) friction = JointFrictionTable();
  _reportArmFile(load, "the friction model");
  jointFriction.setArmFriction(friction.coulomb, friction.viscous);
  bool taken = !load.refused && !load.damaged;

  DriveInertiaTable drives;
  load = RobotSpecFiles::readDriveInertia(RobotSpecFiles::path(RobotSpecFiles::kDriveInertiaFile), drives);
  Vector6d armature = Eigen::Map<const Vector6d>(drives.inertia.data());
  if (load.loaded && !load.refused)
    _refuseUnstableLaw(load, ParameterBounds::LawInput::kDriveInertia, jointFriction, armature);
  if (load.refused) armature = Eigen::Map<const Vector6d>(RobotSpecBounds::kDriveInertia);
  _reportArmFile(load, "the drives' inertia");
  robot.armature = armature;
  robotSim.armature = armature;
  taken = taken && !load.refused && !load.damaged;
  return robot.fileFaults == 0 && robotSim.fileFaults == 0 && taken;
}

void ZorvController::_refuseUnstableLaw(ParameterFileLoad& load, ParameterBounds::LawInput newcomer,
                                        const JointFriction& friction, const Vector6d& armature) const {
  // Before the cycle runs, at the gains initController installs and the
  // shipped observer, with the tool the model took from its file.
  GainSet shipped;
  for (int j = 0; j < kParameterRows; ++j) shipped.set(j, kShippedJointKp, kShippedJointKv, kShippedJointInvL2sqr);
  ParameterBounds::LawContext context;
  context.friction = &friction;
  context.observerGain = ParameterBounds::shippedObserverGains();
  context.driveInertia = armature.data();
  const double com[3] = {robot.toolCom[0], robot.toolCom[1], robot.toolCom[2]};
  for (const auto set : {ParameterBounds::LawSet::kJoint, ParameterBounds::LawSet::kTaskJoint}) {
    const ParameterBounds::Reason why =
        ParameterBounds::checkLawWithTool(set, shipped, robot.toolWeight, com, context, newcomer);
    if (!why.refused()) continue;
    load.refused = true;
    load.reason = load.path + ": " + why.text;
    return;
  }
}

void ZorvController::_reportArmFile(const ParameterFileLoad& load, const char* model) {
  if (load.refused)
    std::printf("ZorvController : refused %s; %s keeps the shipped values\n", load.reason.c_str(), model);
  else if (load.damaged)
    std::printf("ZorvController : \"%s\" cannot be read (%s); %s keeps the shipped values\n", load.path.c_str(),
                load.damage.c_str(), model);
  else if (!load.loaded)
    std::printf("ZorvController : there is no \"%s\"; %s keeps the shipped values\n", load.path.c_str(), model);
}

int ZorvController::getToolProperty(double& weight, double* com) {
  std::lock_guard<std::mutex> files(parameterFileMutex);
  weight = robot.toolWeight;
  if (com != nullptr)
    for (int i = 0; i < 3; ++i) com[i] = robot.toolCom[i];
  return 1;
}

}  // namespace TOLMZorv
