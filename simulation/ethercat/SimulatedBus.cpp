/*
 * Simulates the EtherCAT master library together with the eight boards and the arm behind it.
 * Start-up calls build a master with slave configurations, domains and SDO requests, and
 * `activate` freezes that set-up and allocates the process images. From then on `send` hands
 * queued outputs to the boards, collects their inputs into a frame and runs one `cycle`; `receive`
 * and `process` bring that frame into the application's image. A cycle applies pending commands,
 * moves the boards' states, steps the drives and the arm, advances SDO reads and publishes a
 * snapshot. Simulated time advances only through `send`, never by a clock.
 */
#include "simulation/ethercat/SimulatedBus.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/model/Zorv7Limits.h"
#include "platform/Settings.h"

namespace ZorvSimulation {

namespace {

/// Cycles a board spends in each state on its way to OP.
constexpr int kAlStepCycles = 4;
/// The sync managers' watchdog.
constexpr double kWatchdogSeconds = 0.1;
/// The fastest a drive in position mode follows, rad/s at the joint.
constexpr double kMaxFollowSpeed = 6.28318530718;
/// At most this many records in a list handed to the library.
constexpr int kMaxListLength = 4096;

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Newest living bus, the head of a chain linked through `previous_`. Read and change it only with
// `registryMutex` held.
SimulatedBus*& currentBus() {
  static SimulatedBus* bus = nullptr;
  return bus;
}
/// Masters stay allocated for the life of the process, so a handle used
/// after its release (or after its bus is gone) is still readable and the
/// misuse is caught instead of touching freed memory.
std::vector<std::unique_ptr<ec_master>>& graveyard() {
  static auto* g = new std::vector<std::unique_ptr<ec_master>>;
  return *g;
}
std::atomic<int> orphanMisuseCount{0};

int16_t saturate16(double v) {
  // NaN is the only value unequal to itself; it becomes 0 because `clamp` would pass it on to the
  // rounding. Other values stop at the limits, so 40000.0 gives 32767.
  if (!(v == v)) return 0;
  return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}
int32_t saturate32(double v) {
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::llround(std::clamp(v, -2147483648.0, 2147483647.0)));
}
constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;

}  // namespace

// ---- Construction -------------------------------------------------------------------

SimulatedBus::SimulatedBus(const SimulatedRobot& robot) : robot_(robot) {
  const unsigned vendor = TOLMPlatform::Settings::ethercatVendorId();
  for (int p = 0; p < 8; ++p) {
    SimSlave& s = slaves_[p];
    s.position = p;
    // Position 0 is the I/O module, 7 the tool and 1 to 6 the drives, so the drive at position p
    // belongs to joint index p - 1. Code below uses a joint number directly as a slave position.
    const uint32_t product = p == 0 ? kIOModuleProduct : p == 7 ? kToolProduct : kDriveProduct;
    s.def = deviceForProduct(product);
    s.vendor = vendor;
    s.product = product;
    s.firmware = robot_.firmware[p];
    if (s.isDrive()) {
      s.joint = &robot_.joints[p - 1];
      s.drive.monitor = robot_.monitor[p - 1];
    }
  }
  Vector6d q0;
  for (int j = 0; j < 6; ++j) q0[j] = robot_.initialPosition[j];
  arm_.setState(q0, Vector6d::Zero());
  arm_.setAsBuilt();
  arm_.brake = {true, true, true, true, true, true};
  for (int j = 0; j < 6; ++j) arm_.followTorqueLimit[j] = TOLMZorv::ZORV_DRIVE_PEAK_TORQUE[j];
  // Fills in status and position now, so that inputs collected before the first `stepDrives` show
  // the starting pose instead of zero.
  for (int p = 1; p <= 6; ++p) {
    SimSlave& s = slaves_[p];
    s.setTx(0x6041, 0, s.drive.statusWord());
    s.setTx(0x6064, 0, static_cast<uint32_t>(s.joint->encoderCount(q0[p - 1])));
  }
  std::lock_guard<std::mutex> lock(registryMutex());
  previous_ = currentBus();
  currentBus() = this;
}

SimulatedBus::~SimulatedBus() {
  std::lock_guard<std::mutex> lock(registryMutex());
  // The masters outlive this bus in the graveyard. Cutting their link and marking them released
  // lets a later call with an old handle be recognised.
  for (ec_master* m : masters_) {
    m->bus = nullptr;
    m->released = true;
  }
  // Another process may have attached to the block since; its pid must not be wiped.
  if (block_ && block_->busPid.load() == static_cast<int32_t>(getpid())) block_->busPid.store(0);
  if (currentBus() == this) currentBus() = previous_;
}

SimulatedBus& SimulatedBus::current() {
  {
    // The lock ends with this scope because the constructor below takes the same non-recursive
    // mutex; holding it across the construction would deadlock.
    std::lock_guard<std::mutex> lock(registryMutex());
    if (currentBus()) return *currentBus();
  }
  // The bus of a run through the host: the installation's robot, reachable
  // from other processes. Never destroyed: the host's cyclic thread may use
  // it until the process ends.
  auto* bus = new SimulatedBus(SimulatedRobot::installed());
  static SimulatedBus* keep = bus;
  (void)keep;
  bus->attachControlBlock();
  return *bus;
}

void SimulatedBus::attachControlBlock() {
  block_ = simControlBlock();
  if (block_) {
    block_->busPid.store(static_cast<int32_t>(getpid()));
    // A first snapshot goes out at once, so observers see this bus before any cycle has run.
    publish();
  }
}

// ---- Misuse -------------------------------------------------------------------------

void SimulatedBus::misuse(SimulatedBus* bus, const char* call, const char* what) {
  std::fprintf(stderr, "SimulatedBus : misuse: %s: %s\n", call, what);
  // A call on a handle whose bus is gone has no list to go into and is only counted.
  if (!bus) {
    ++orphanMisuseCount;
    return;
  }
  std::lock_guard<std::mutex> lock(bus->misuseMutex_);
  bus->misuses_.push_back(std::string(call) + ": " + what);
}

std::vector<std::string> SimulatedBus::misuses() const {
  std::lock_guard<std::mutex> lock(misuseMutex_);
  return misuses_;
}

int SimulatedBus::orphanMisuses() { return orphanMisuseCount.load(); }

// ---- Faults ---------------------------------------------------------------------------

void SimulatedBus::setSlavePresent(int position, bool present) {
  SimSlave& s = slaves_[position];
  // Repeating the present state changes nothing: a board already in OP is not sent back to INIT.
  if (s.present == present) return;
  s.present = present;
  s.alTimer = 0;
  s.ticksWithoutOutputs = 0;
  // A board that drops off loses power and comes back from INIT; a drive
  // comes back disabled with its brake on.
  s.al = present ? kAlInit : kAlNone;
  if (s.isDrive()) {
    s.drive.state = DriveState::kSwitchOnDisabled;
    s.drive.errorCode = 0;
    s.drive.faultLatched = false;
    s.drive.torque = 0.0;
    s.drive.brakeOutput = 0;
  }
}

void SimulatedBus::setProductCode(int position, uint32_t product) { slaves_[position].product = product; }

void SimulatedBus::setLinkUp(bool up) {
  linkUp_ = up;
  // Frames under way are lost with the link. One that `receive` has already marked as arrived can
  // still be processed.
  if (!up && master_)
    for (auto& d : master_->domains) d->inFlight = false;
}

void SimulatedBus::injectDriveFault(int joint, uint16_t errorCode, bool latched) {
  // `joint` is 1 to 6 and is not checked here; `applyChecked` does that for commands.
  slaves_[joint].drive.fault(errorCode, latched);
}

void SimulatedBus::clearDriveFault(int joint) {
  DriveModel& d = slaves_[joint].drive;
  // Only the latch is dropped. The drive's state and error code stay as they are.
  d.faultLatched = false;
}

void SimulatedBus::holdSwitchedOn(int joint, bool hold) {
  DriveModel& d = slaves_[joint].drive;
  d.holdSwitchedOn = hold;
  // A drive that is already enabled has to be pulled back here, so the hold acts at once and not
  // only on the next enable.
  if (hold && d.state == DriveState::kOperationEnabled) d.state = DriveState::kSwitchedOn;
}

void SimulatedBus::setMonitorValues(int joint, float a, float b, float c) { slaves_[joint].drive.monitor = {a, b, c}; }

void SimulatedBus::setSdoFault(int position, SdoFault fault, uint32_t abortCode) {
  slaves_[position].sdoFault = fault;
  slaves_[position].sdoAbortCode = abortCode;
}

void SimulatedBus::setExternalTorque(const Vector6d& torque) { arm_.externalTorque = torque; }

void SimulatedBus::setPayload(double massKg, const Eigen::Vector3d& com) { arm_.setPayload(massKg, com); }

bool SimulatedBus::setWall(int joint, double controllerRad) {
  if (joint < 1 || joint > 6 || !std::isfinite(controllerRad)) return false;
  // Callers give the angle in the controller's convention and the arm keeps it in the plant's;
  // `wall` converts it back.
  return arm_.setWall(joint - 1, robot_.plantAngle(joint - 1, controllerRad));
}

void SimulatedBus::removeWall(int joint) {
  if (joint >= 1 && joint <= 6) arm_.removeWall(joint - 1);
}

bool SimulatedBus::wall(int joint, double& controllerRad) const {
  if (joint < 1 || joint > 6 || !arm_.walls[joint - 1].set) return false;
  controllerRad = robot_.controllerAngle(joint - 1, arm_.walls[joint - 1].angle);
  return true;
}

bool SimulatedBus::setInput(int position, uint16_t index, uint8_t subindex, uint64_t value) {
  // Only the I/O module and the tool take inputs from outside; the drives' inputs are computed in
  // `stepDrives`.
  if (position != 0 && position != 7) return false;
  return slaves_[position].setTx(index, subindex, value);
}

int32_t SimulatedBus::apply(const SimCommand& c) { return applyChecked(c); }

// Runs one command, whether posted in this process or taken from the control block. Each case
// checks target and values before it changes anything, so a command refused as a bad target or
// value leaves the bus as it was.
int32_t SimulatedBus::applyChecked(const SimCommand& c) {
  auto isJoint = [](int j) { return j >= 1 && j <= 6; };
  auto isPosition = [](int p) { return p >= 0 && p <= 7; };
  // Tests the first n values of `d`; each case asks just for those it uses.
  auto finite = [&](int n) {
    for (int k = 0; k < n; ++k)
      if (!std::isfinite(c.d[k])) return false;
    return true;
  };
  switch (c.code) {
    case kSimDriveFault:
      if (!isJoint(c.target)) return kSimBadTarget;
      if (c.i[0] < 0 || c.i[0] > 0xFFFF) return kSimBadValue;
      injectDriveFault(c.target, static_cast<uint16_t>(c.i[0]), c.i[1] != 0);
      return kSimOk;
    case kSimClearDriveFault:
      if (!isJoint(c.target)) return kSimBadTarget;
      clearDriveFault(c.target);
      return kSimOk;
    case kSimHoldSwitchedOn:
      if (!isJoint(c.target)) return kSimBadTarget;
      holdSwitchedOn(c.target, c.i[0] != 0);
      return kSimOk;
    case kSimMonitorValues:
      if (!isJoint(c.target)) return kSimBadTarget;
      if (!finite(3)) return kSimBadValue;
      // The values are narrowed to float below, whose largest value is about 3.4e38; this bound
      // keeps the conversion in range.
      for (int k = 0; k < 3; ++k)
        if (std::fabs(c.d[k]) > 1e30) return kSimBadValue;
      setMonitorValues(c.target, static_cast<float>(c.d[0]), static_cast<float>(c.d[1]), static_cast<float>(c.d[2]));
      return kSimOk;
    case kSimExternalTorque: {
      if (!finite(6)) return kSimBadValue;
      Vector6d t;
      // Collected in a local vector first, so a bad sixth value does not leave five new torques in
      // force.
      for (int k = 0; k < 6; ++k) {
        if (std::fabs(c.d[k]) > 1000.0) return kSimBadValue;
        t[k] = c.d[k];
      }
      setExternalTorque(t);
      return kSimOk;
    }
    case kSimPayload:
      if (!finite(4) || c.d[0] < 0.0 || c.d[0] > 100.0 || std::fabs(c.d[1]) > 2.0 || std::fabs(c.d[2]) > 2.0 ||
          std::fabs(c.d[3]) > 2.0)
        return kSimBadValue;
      setPayload(c.d[0], Eigen::Vector3d(c.d[1], c.d[2], c.d[3]));
      return kSimOk;
    case kSimWall:
      if (!isJoint(c.target)) return kSimBadTarget;
      if (c.i[0] == 0) {
        removeWall(c.target);
        return kSimOk;
      }
      // The command carries degrees, the unit of the joint range, and `setWall` takes radians: 90
      // becomes about 1.571.
      if (c.i[0] != 1 || !finite(1) || std::fabs(c.d[0]) > TOLMZorv::ZORV_JOINT_RANGE_DEG[c.target - 1])
        return kSimBadValue;
      return setWall(c.target, c.d[0] * kRadPerDeg) ? kSimOk : kSimBadValue;
    case kSimSlavePresent:
      if (!isPosition(c.target)) return kSimBadTarget;
      setSlavePresent(c.target, c.i[0] != 0);
      return kSimOk;
    case kSimLinkUp: setLinkUp(c.i[0] != 0); return kSimOk;
    case kSimInput: {
      if (c.target != 0 && c.target != 7) return kSimBadTarget;
      if (c.i[0] < 0 || c.i[0] > 0xFFFF || c.i[1] < 0 || c.i[1] > 0xFF) return kSimBadTarget;
      const PdoEntryDef* e = slaves_[c.target].def->findTx(static_cast<uint16_t>(c.i[0]), static_cast<uint8_t>(c.i[1]));
      if (!e) return kSimBadTarget;
      // The range takes both signed and unsigned readings of the entry: with 8 bits it runs from
      // -128 to 255, so -1 and 255 are both accepted.
      const int64_t lo = e->bits == 32 ? INT32_MIN : -(int64_t(1) << (e->bits - 1));
      const int64_t hi = e->bits == 32 ? UINT32_MAX : (int64_t(1) << e->bits) - 1;
      if (c.i[2] < lo || c.i[2] > hi) return kSimBadValue;
      setInput(c.target, e->index, e->subindex, static_cast<uint64_t>(static_cast<int64_t>(c.i[2])));
      return kSimOk;
    }
    case kSimSdoFault:
      if (!isPosition(c.target)) return kSimBadTarget;
      if (c.i[0] < 0 || c.i[0] > 2) return kSimBadValue;
      setSdoFault(c.target, static_cast<SdoFault>(c.i[0]), static_cast<uint32_t>(c.i[1]));
      return kSimOk;
    case kSimProductCode:
      if (!isPosition(c.target)) return kSimBadTarget;
      setProductCode(c.target, static_cast<uint32_t>(c.i[0]));
      return kSimOk;
    case kSimSdoDownload: {
      if (!isPosition(c.target)) return kSimBadTarget;
      if (c.i[0] < 0 || c.i[0] > 0xFFFF || c.i[1] < 0 || c.i[1] > 0xFF) return kSimBadTarget;
      if (c.i[3] < 1 || c.i[3] > 4) return kSimBadValue;
      SimSlave& s = slaves_[c.target];
      // A silent board is told apart from one that refuses: here nothing reaches it, while an
      // abort below returns its code as the result.
      if (!responding(s) || s.sdoFault == SdoFault::kNoAnswer) return kSimNoAnswer;
      uint32_t abort = 0;
      if (s.sdoFault == SdoFault::kAbort) {
        abort = s.sdoAbortCode;
      } else {
        uint8_t bytes[4];
        const uint32_t value = static_cast<uint32_t>(c.i[2]);
        // The download takes the first `i[3]` bytes of the value as it lies in memory: on a
        // little-endian host 0x1234 with length 2 goes out as 34 12.
        std::memcpy(bytes, &value, sizeof bytes);
        abort =
            s.download(static_cast<uint16_t>(c.i[0]), static_cast<uint8_t>(c.i[1]), bytes, static_cast<size_t>(c.i[3]));
      }
      if (abort == 0) return kSimOk;
      // The result carries the abort code; one that does not fit is reported
      // as the general error.
      return abort <= static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(abort) : 0x08000000;
    }
    default: return kSimBadCommand;
  }
}

// Queues a command for the next cycle that can take the lock, and returns false when the fixed
// array is full. `postedPending_` repeats the count as an atomic, so the cycle can see an empty
// queue without locking.
bool SimulatedBus::post(const SimCommand& c) {
  std::lock_guard<std::mutex> lock(postMutex_);
  if (postedCount_ >= static_cast<int>(posted_.size())) return false;
  posted_[postedCount_++] = c;
  postedPending_.store(postedCount_, std::memory_order_release);
  return true;
}

void SimulatedBus::drainCommands() {
  // The cycle never waits: posted commands wait for a cycle in which the
  // queue is free.
  if (postedPending_.load(std::memory_order_acquire) > 0 && postMutex_.try_lock()) {
    // Commands run in the order they were posted, with the lock held, so a thread calling `post`
    // meanwhile waits until the queue is empty again.
    for (int k = 0; k < postedCount_; ++k) applyChecked(posted_[k]);
    postedCount_ = 0;
    postedPending_.store(0, std::memory_order_release);
    postMutex_.unlock();
  }
  if (block_) {
    SimCommand c;
    uint32_t seq = 0;
    // At most one command is taken from the control block per cycle, and its result goes back
    // under the same sequence number.
    if (takeSimCommand(*block_, c, seq)) finishSimCommand(*block_, seq, applyChecked(c));
  }
}

// ---- The library calls: start-up -----------------------------------------------------

ec_master_t* SimulatedBus::requestMaster(unsigned index) {
  // There is a single master, index 0. It can be requested again only after `releaseMaster`, and
  // each request starts with a fresh object.
  if (index != 0 || initFaults.noMaster) return nullptr;
  if (master_ && !master_->released) return nullptr;  // taken
  auto m = std::make_unique<ec_master>();
  m->magic = kMasterMagic;
  m->bus = this;
  ec_master* raw = m.get();
  {
    // The graveyard is shared by all buses of the process, so it needs the registry lock;
    // `masters_` below holds plain pointers and owns nothing.
    std::lock_guard<std::mutex> lock(registryMutex());
    graveyard().push_back(std::move(m));
  }
  masters_.push_back(raw);
  master_ = raw;
  ++mastersRequested_;
  // Domain numbers restart with each master, so `domainCreateFailsAt` and `domainRegisterFailsAt`
  // count from 0 again. The records of the previous run are dropped too.
  domainsCreated_ = 0;
  referenceClock_ = -1;
  registrations_.clear();
  downloads_.clear();
  appTimeCount_ = lastAppTime_ = appTimeReversals_ = syncRef_ = syncSlaves_ = 0;
  return raw;
}

void SimulatedBus::releaseMaster(ec_master_t* m) {
  m->released = true;
  ++mastersReleased_;
  // Releasing an older master must not disturb the boards, which by now belong to the current one.
  if (m == master_) {
    // The master hands the boards back in PREOP; the drives lose their
    // process data and disable.
    for (SimSlave& s : slaves_) {
      if (s.present) s.al = kAlPreOp;
      s.alTimer = 0;
      // A fault outlives the release; any other drive state falls back to disabled.
      if (s.isDrive() && s.drive.state != DriveState::kFault) s.drive.state = DriveState::kSwitchOnDisabled;
    }
    arm_.brake = {true, true, true, true, true, true};
    arm_.followPosition = {};
    // Requests still running are abandoned with their master; a count left above zero would make
    // later cycles search for them.
    busyRequests_.store(0);
  }
}

ec_slave_config* SimulatedBus::configAt(int position) const {
  if (!master_) return nullptr;
  // Boards are found by position only; a configuration made with an alias is not matched.
  for (const auto& c : master_->configs)
    if (c->position == position && c->alias == 0) return c.get();
  return nullptr;
}

// Decides how far `cycle` lets a board climb: to OP when this holds, otherwise to PREOP. It is
// evaluated afresh in each active cycle, so a product code changed by `setProductCode` brings a
// running board down.
bool SimulatedBus::configured(const SimSlave& s) const {
  const ec_slave_config* c = configAt(s.position);
  if (!c || c->vendor != s.vendor || c->product != s.product || !s.def) return false;
  if (c->rxPdo != s.def->rxPdo || c->txPdo != s.def->txPdo) return false;
  // A drive runs on the distributed clock only: without SYNC0 it stays in
  // SAFEOP.
  if (s.isDrive() && !(c->dc.given && (c->dc.assignActivate & 0x0300) == 0x0300 && c->dc.sync0Cycle > 0)) return false;
  return true;
}

ec_slave_config_t* SimulatedBus::slaveConfig(ec_master_t* m, uint16_t alias, uint16_t position, uint32_t vendor,
                                             uint32_t product) {
  if (m->activated) {
    misuse(this, "ecrt_master_slave_config", "after activation");
    return nullptr;
  }
  if (initFaults.slaveConfigFailsAt == position) return nullptr;
  // Asking again with the same identity returns the existing configuration; the same place with
  // another vendor or product gives null.
  for (const auto& c : m->configs) {
    if (c->alias == alias && c->position == position)
      return (c->vendor == vendor && c->product == product) ? c.get() : nullptr;
  }
  auto c = std::make_unique<ec_slave_config>();
  c->magic = kConfigMagic;
  c->master = m;
  c->alias = alias;
  c->position = position;
  c->vendor = vendor;
  c->product = product;
  m->configs.push_back(std::move(c));
  return m->configs.back().get();
}

// Checks a sync manager list against the board's fixed mapping. The result is stored only after
// the whole list has passed, so a refused list leaves the earlier assignment in place.
int SimulatedBus::configPdos(ec_slave_config_t* sc, unsigned n, const ec_sync_info_t* syncs) {
  if (sc->master->activated) {
    misuse(this, "ecrt_slave_config_pdos", "after activation");
    return -EPERM;
  }
  if (initFaults.pdoConfigFailsAt == sc->position) return -EINVAL;
  const DeviceDef* def = deviceForProduct(sc->product);
  if (!def || !syncs) return -ENOENT;
  uint16_t rxPdo = 0, txPdo = 0;
  for (int i = 0;; ++i) {
    // Stops a list that lacks its end marker from being read without limit.
    if (i >= kMaxListLength) return -EINVAL;
    // With `EC_END` as the count, the list runs to an entry with index 0xff; otherwise exactly n
    // entries are read.
    if (n == EC_END ? syncs[i].index == 0xff : static_cast<unsigned>(i) >= n) break;
    const ec_sync_info_t& sm = syncs[i];
    if (sm.index > 3) return -EINVAL;
    // Even sync managers (0 and 2) carry data to the board, odd ones (1 and 3) from it.
    const ec_direction_t expected = (sm.index % 2 == 0) ? EC_DIR_OUTPUT : EC_DIR_INPUT;
    if (sm.dir != expected) return -EINVAL;
    if (sm.n_pdos > 0 && !sm.pdos) return -EINVAL;
    if (sm.index < 2 && sm.n_pdos > 0) return -EINVAL;  // mailbox sync managers carry no PDOs
    for (unsigned k = 0; k < sm.n_pdos && k < 64; ++k) {
      const ec_pdo_info_t& pdo = sm.pdos[k];
      const bool out = sm.index == 2;
      if (pdo.index != (out ? def->rxPdo : def->txPdo)) return -ENOENT;
      // Given entries must be the board's mapping, entry for entry: an object
      // the board does not have, or of another length, is refused.
      const auto& mapping = out ? def->rx : def->tx;
      // A PDO given without entries stands for the board's own mapping and needs no comparison.
      if (pdo.n_entries > 0) {
        if (!pdo.entries || pdo.n_entries != mapping.size()) return -ENOENT;
        for (unsigned e = 0; e < pdo.n_entries; ++e) {
          const ec_pdo_entry_info_t& x = pdo.entries[e];
          if (x.index != mapping[e].index || x.subindex != mapping[e].subindex || x.bit_length != mapping[e].bits)
            return -ENOENT;
        }
      }
      (out ? rxPdo : txPdo) = pdo.index;
    }
  }
  sc->rxPdo = rxPdo;
  sc->txPdo = txPdo;
  sc->pdosGiven = true;
  return 0;
}

int SimulatedBus::configDc(ec_slave_config_t* sc, uint16_t assign, uint32_t c0, int32_t s0, uint32_t c1, int32_t s1) {
  if (sc->master->activated) {
    misuse(this, "ecrt_slave_config_dc", "after activation");
    return -EPERM;
  }
  sc->dc = DcRecord{true, assign, c0, s0, c1, s1};
  return 0;
}

ec_sdo_request_t* SimulatedBus::createSdoRequest(ec_slave_config_t* sc, uint16_t index, uint8_t sub, size_t size) {
  if (sc->master->activated) {
    misuse(this, "ecrt_slave_config_create_sdo_request", "after activation");
    return nullptr;
  }
  // The number is used up even when creation fails, so `sdoRequestFailsAt` counts attempts over
  // the whole master, from 0.
  const int n = sc->master->sdoRequestsCreated++;
  // The upper bound equals the transfer buffer in `progressSdoRequests`, so a read can fill the
  // whole request.
  if (initFaults.sdoRequestFailsAt == n || size == 0 || size > 4096) return nullptr;
  auto r = std::make_unique<ec_sdo_request>();
  r->magic = kRequestMagic;
  r->config = sc;
  r->index = index;
  r->subindex = sub;
  r->size = size;
  r->data.assign(size, 0);
  sc->requests.push_back(std::move(r));
  return sc->requests.back().get();
}

ec_domain_t* SimulatedBus::createDomain(ec_master_t* m) {
  if (m->activated) {
    misuse(this, "ecrt_master_create_domain", "after activation");
    return nullptr;
  }
  const int n = domainsCreated_++;
  if (initFaults.domainCreateFailsAt == n) return nullptr;
  auto d = std::make_unique<ec_domain>();
  d->magic = kDomainMagic;
  d->master = m;
  d->number = n;
  m->domains.push_back(std::move(d));
  return m->domains.back().get();
}

int SimulatedBus::registerEntries(ec_domain_t* d, const ec_pdo_entry_reg_t* regs) {
  ec_master* m = d->master;
  if (m->activated) {
    misuse(this, "ecrt_domain_reg_pdo_entry_list", "after activation");
    return -EPERM;
  }
  if (initFaults.domainRegisterFailsAt == d->number) return -ENOMEM;
  if (!regs) return -EINVAL;
  // The list ends at an entry with index 0. Entries are handled one by one, so those before a
  // failing one remain registered.
  for (int i = 0; regs[i].index != 0; ++i) {
    if (i >= kMaxListLength) return -EINVAL;
    const ec_pdo_entry_reg_t& r = regs[i];
    ec_slave_config* sc = nullptr;
    for (const auto& c : m->configs)
      if (c->alias == r.alias && c->position == r.position) sc = c.get();
    if (!sc) return -ENOENT;
    if (sc->vendor != r.vendor_id || sc->product != r.product_code) return -EINVAL;
    const DeviceDef* def = deviceForProduct(sc->product);
    if (!def) return -ENOENT;
    // An entry can be found only through a PDO that `configPdos` has assigned, so that call has to
    // come first. Outputs are searched before inputs.
    const PdoEntryDef* e = sc->rxPdo ? def->findRx(r.index, r.subindex) : nullptr;
    bool output = e != nullptr;
    if (!e && sc->txPdo) e = def->findTx(r.index, r.subindex);
    if (!e) return -ENOENT;
    // The whole PDO goes into the first domain that registers one of its
    // entries.
    const ec_domain::Pdo* pdo = nullptr;
    for (const auto& other : m->domains)
      for (const auto& p : other->pdos)
        if (p.config == sc && p.output == output) {
          // A PDO cannot be split: once it lies in one domain, registering another of its entries
          // elsewhere is refused.
          if (other.get() != d) return -EEXIST;
          pdo = &p;
        }
    if (!pdo) {
      const size_t bytes = output ? def->rxBytes : def->txBytes;
      // A new PDO is appended to the domain. With 12 bytes already used, an 8-byte PDO starts at
      // 12, its entry at offset 2 is reported as 14, and the domain grows to 20.
      d->pdos.push_back({sc, output, static_cast<unsigned>(d->size), bytes});
      d->size += bytes;
      pdo = &d->pdos.back();
    }
    const unsigned offset = pdo->offset + e->offset;
    if (r.offset) *r.offset = offset;
    if (r.bit_position) *r.bit_position = 0;
    registrations_.push_back({d->number, r.position, r.index, r.subindex, offset});
  }
  return 0;
}

int SimulatedBus::selectReferenceClock(ec_master_t* m, ec_slave_config_t* sc) {
  if (m->activated) {
    misuse(this, "ecrt_master_select_reference_clock", "after activation");
    return -EPERM;
  }
  if (initFaults.referenceClockError) return -initFaults.referenceClockError;
  // Null means no chosen clock; `activate` then takes the period from the first configuration that
  // has SYNC0.
  referenceClock_ = sc ? sc->position : -1;
  return 0;
}

int SimulatedBus::sdoDownload(ec_master_t* m, uint16_t position, uint16_t index, uint8_t sub, const uint8_t* data,
                              size_t size, uint32_t* abortCode) {
  uint32_t abort = 0;
  int result = 0;
  // The order decides which fault wins: a missing board, then the start-up abort, then the board's
  // own SDO fault, then bad arguments. An abort code is reported only in the cases where the board
  // refuses.
  if (position >= 8 || !responding(slaves_[position])) {
    result = -EIO;  // nobody answered
  } else if (initFaults.downloadAbort[position]) {
    abort = initFaults.downloadAbort[position];
    result = -EIO;
  } else if (slaves_[position].sdoFault == SdoFault::kAbort) {
    abort = slaves_[position].sdoAbortCode;
    result = -EIO;
  } else if (slaves_[position].sdoFault == SdoFault::kNoAnswer) {
    result = -ETIMEDOUT;
  } else if (!data && size) {
    result = -EINVAL;
  } else {
    abort = slaves_[position].download(index, sub, data, size);
    result = abort ? -EIO : 0;
  }
  if (abortCode) *abortCode = abort;
  // Failed attempts are recorded as well, with their abort code; null data is stored as an empty
  // list.
  downloads_.push_back({position, index, sub, std::vector<uint8_t>(data, data + (data ? size : 0)), abort});
  return result;
}

int SimulatedBus::activate(ec_master_t* m) {
  if (m->activated) {
    misuse(this, "ecrt_master_activate", "activated twice");
    return -EINVAL;
  }
  if (initFaults.activateFails) return -ENOMEM;
  for (auto& d : m->domains) {
    // At least one byte, so an empty domain still has a non-null address. Registration is refused
    // from here on, so the buffers keep their size and the pointer from `domainData` stays valid.
    d->image.assign(std::max<size_t>(d->size, 1), 0);
    d->frame.assign(std::max<size_t>(d->size, 1), 0);
  }
  // The cycle is the SYNC0 period of the reference clock (of any board that
  // has one otherwise).
  periodNs_ = 1000000;
  const ec_slave_config* ref = referenceClock_ >= 0 ? configAt(referenceClock_) : nullptr;
  if (ref && ref->dc.given && ref->dc.sync0Cycle > 0) {
    periodNs_ = ref->dc.sync0Cycle;
  } else {
    for (const auto& c : m->configs)
      if (c->dc.given && c->dc.sync0Cycle > 0) {
        periodNs_ = c->dc.sync0Cycle;
        break;
      }
  }
  // Number of cycles in about a millisecond: 4 at a 250000 ns period, 1 at a millisecond or
  // longer. It is never 0, which the modulo in `cycle` relies on.
  publishEvery_ = periodNs_ >= 1000000 ? 1u : 1000000u / periodNs_;
  m->activated = true;
  return 0;
}

uint8_t* SimulatedBus::domainData(ec_domain_t* d) {
  // The image exists only after activation, so an earlier call gets null.
  if (!d->master->activated) return nullptr;
  if (initFaults.domainDataNullAt == d->number) return nullptr;
  return d->image.data();
}

// ---- The library calls: cyclic exchange ------------------------------------------------

void SimulatedBus::state(const ec_master_t* m, ec_master_state_t* s) const {
  unsigned responding = 0, al = 0;
  if (linkUp_) {
    for (const SimSlave& x : slaves_)
      if (x.present) {
        ++responding;
        // States are combined bit by bit, so a mixed bus shows several at once: boards in SAFEOP
        // (4) and OP (8) give 0xC.
        al |= x.al;
      }
  }
  s->slaves_responding = responding;
  s->al_states = al & 0xF;
  s->link_up = linkUp_ ? 1 : 0;
}

void SimulatedBus::receive(ec_master_t* m) {
  for (auto& d : m->domains) {
    if (d->inFlight && linkUp_) d->arrived = true;
    // Cleared even when the link is down, so a lost frame cannot arrive later.
    d->inFlight = false;
  }
}

void SimulatedBus::process(ec_domain_t* d) {
  // Without a new frame the image keeps the inputs of the last one.
  if (!d->arrived) return;
  // Only input areas are copied; the output areas hold what the application has written and must
  // not be overwritten by the older frame.
  for (const auto& p : d->pdos)
    if (!p.output) std::memcpy(d->image.data() + p.offset, d->frame.data() + p.offset, p.bytes);
  d->arrived = false;
}

void SimulatedBus::queue(ec_domain_t* d) { d->queued = true; }

void SimulatedBus::applicationTime(uint64_t t) {
  // Only a step backwards counts; the same time given twice does not.
  if (appTimeCount_ > 0 && t < lastAppTime_) ++appTimeReversals_;
  lastAppTime_ = t;
  ++appTimeCount_;
}

// Outputs are taken and inputs collected before the cycle runs. The inputs in this frame therefore
// show the arm as the previous cycle left it, and the effect of these outputs appears in the next
// frame.
void SimulatedBus::send(ec_master_t* m) {
  bool outputs = false;
  for (auto& dp : m->domains) {
    ec_domain& d = *dp;
    if (!d.queued) continue;
    d.queued = false;
    bool inputs = false;
    for (const auto& p : d.pdos) {
      if (!p.output) {
        inputs = true;
        continue;
      }
      outputs = true;
      SimSlave& s = slaves_[p.config->position];
      // Only a board in OP takes outputs. The mark set here feeds its watchdog and lets
      // `stepDrives` act on the new control word.
      if (responding(s) && s.al == kAlOp) {
        std::memcpy(s.rx.data(), d.image.data() + p.offset, p.bytes);
        outputsThisCycle_[s.position] = true;
      }
    }
    if (!inputs) continue;
    // The frame leaves with the domain's bytes; each board in SAFEOP or OP
    // puts its inputs in as it passes. A board that does not answer leaves
    // what was sent, so its inputs read stale.
    std::memcpy(d.frame.data(), d.image.data(), d.image.size());
    for (const auto& p : d.pdos) {
      if (p.output) continue;
      const SimSlave& s = slaves_[p.config->position];
      if (responding(s) && s.al >= kAlSafeOp) std::memcpy(d.frame.data() + p.offset, s.tx.data(), p.bytes);
    }
    d.inFlight = linkUp_;
  }
  // One cycle per call, however many domains carry outputs. Time goes on even when the link is
  // down or no board took them; a call without queued outputs does not advance it.
  if (outputs) cycle();
}

int SimulatedBus::sdoRead(ec_sdo_request_t* r) {
  // A read while the last one is still running changes nothing: that
  // transfer goes on and finishes (or times out) as it would have.
  int expected = r->state.load(std::memory_order_acquire);
  if (expected == EC_REQUEST_BUSY) return 0;
  // Stored before the state turns busy, so the cyclic side never pairs a running request with the
  // start of an earlier one.
  r->startCycle.store(cycles_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // If another thread has started the request in between, the exchange fails and that transfer
  // counts as this one; the busy count must then not rise a second time.
  if (!r->state.compare_exchange_strong(expected, EC_REQUEST_BUSY, std::memory_order_acq_rel)) return 0;
  busyRequests_.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

// ---- One bus cycle ------------------------------------------------------------------------

void SimulatedBus::cycle() {
  cycles_.fetch_add(1, std::memory_order_relaxed);
  const double dt = periodNs_ * 1e-9;
  time_ += dt;
  // Commands come first, so a fault or a removed board already counts in this cycle's states and
  // drive step.
  drainCommands();

  const bool active = master_ && master_->activated;
  // The watchdog time in whole cycles, rounded: 100 at 1 ms, 400 at 250 µs.
  const int watchdogCycles = static_cast<int>(kWatchdogSeconds / dt + 0.5);
  for (SimSlave& s : slaves_) {
    if (!s.present || !active) continue;
    if (s.al == kAlOp) {
      // Fresh outputs restart the count, so only an unbroken gap trips the watchdog.
      if (outputsThisCycle_[s.position]) {
        s.ticksWithoutOutputs = 0;
      } else if (++s.ticksWithoutOutputs >= watchdogCycles) {
        s.al = kAlSafeOp;
        s.alTimer = 0;
        s.ticksWithoutOutputs = 0;
        // A drive that is already disabled or faulted keeps its state; any other one faults when
        // its outputs stop.
        if (s.isDrive() && s.drive.state != DriveState::kSwitchOnDisabled && s.drive.state != DriveState::kFault)
          s.drive.fault(kErrorWatchdog, false);
      }
    }
    if (!responding(s)) continue;
    const uint8_t target = configured(s) ? kAlOp : kAlPreOp;
    // One state per `kAlStepCycles` cycles: a configured board starting in INIT reaches PREOP in
    // the 4th cycle, SAFEOP in the 8th and OP in the 12th.
    if (s.al < target && ++s.alTimer >= kAlStepCycles) {
      s.al = s.al == kAlInit ? kAlPreOp : s.al == kAlPreOp ? kAlSafeOp : kAlOp;
      s.alTimer = 0;
    } else if (s.al > target) {
      // Going down takes no time, unlike the climb.
      s.al = target;
    }
  }

  stepDrives();
  // Cleared only after `stepDrives`, which still needs to know which boards got outputs in this
  // cycle.
  outputsThisCycle_ = {};
  if (busyRequests_.load(std::memory_order_acquire) > 0) progressSdoRequests();
  // Other processes look at the bus at a human pace: a snapshot per
  // millisecond is plenty and keeps most cycles free of the copy.
  if (block_ && cycles_.load(std::memory_order_relaxed) % publishEvery_ == 0) publish();
}

// Works in three stages: turn the drives' outputs into brakes, torques and position targets, step
// the whole arm once, then write the result into the boards' inputs. The arm needs all six joints
// together, hence the two loops. It also runs without an active master, so the arm keeps moving
// under load.
void SimulatedBus::stepDrives() {
  const double dt = periodNs_ * 1e-9;
  Vector6d tau = Vector6d::Zero();
  for (int j = 1; j <= 6; ++j) {
    SimSlave& s = slaves_[j];
    DriveModel& d = s.drive;
    const SimulatedJoint& jt = *s.joint;
    const int i = j - 1;
    // Without new outputs the drive keeps its last state and mode, and the targets are read from
    // the data received last.
    if (s.present && s.al == kAlOp && outputsThisCycle_[j]) {
      d.control(static_cast<uint16_t>(s.rxValue(0x6040, 0)));
      d.mode = static_cast<int8_t>(s.rxValue(0x6060, 0));
    }
    // Not enabled: the brake holds unless the brake output opens it.
    arm_.brake[i] = !(s.present && d.brakeReleased());
    arm_.followPosition[i] = false;
    d.torque = 0.0;
    if (!s.present || !d.enabled()) continue;
    // Mode 10 applies the torque from 0x6071 and mode 8 follows the position in 0x607A. In any
    // other mode an enabled drive gives no torque, and its brake stays as the brake output set it.
    if (d.mode == 10) {
      arm_.brake[i] = false;
      // The drive delivers its joint's torque limit at most, whatever it is
      // told.
      const double limit = TOLMZorv::ZORV_DRIVE_PEAK_TORQUE[i];
      // Converts the raw target to joint torque before limiting it. With a scale of 10 and sign
      // -1, a raw 500 becomes -50; the report below turns that back into 500.
      d.torque =
          std::clamp(static_cast<int16_t>(s.rxValue(0x6071, 0)) * jt.torqueSign / jt.torqueScale(), -limit, limit);
      tau[i] = d.torque;
    } else if (d.mode == 8) {
      const double target = jt.plantAngle(static_cast<double>(static_cast<int32_t>(s.rxValue(0x607A, 0))));
      // A target further away than one cycle at full speed is a following error: at 1 ms that is
      // about 0.0063 rad from the present angle. The drive then faults before the brake is opened
      // or the target taken over.
      if (!std::isfinite(target) || std::fabs(target - arm_.q[i]) > kMaxFollowSpeed * dt) {
        d.fault(kErrorFollowing, false);
        continue;
      }
      arm_.brake[i] = false;
      arm_.followPosition[i] = true;
      arm_.positionTarget[i] = target;
    }
  }
  arm_.step(tau, dt);
  for (int j = 1; j <= 6; ++j) {
    SimSlave& s = slaves_[j];
    DriveModel& d = s.drive;
    const SimulatedJoint& jt = *s.joint;
    const int i = j - 1;
    // In position mode the torque is a result of the step, the one needed to hold the joint on its
    // target, so it can be read only now.
    if (arm_.followPosition[i]) d.torque = arm_.constraintTorque[i];
    d.reportedTorque = saturate16(d.torque * jt.torqueSign * jt.torqueScale());
    // A missing board's inputs stay as they were; only the internal torque report is updated.
    if (!s.present) continue;
    s.setTx(0x6041, 0, d.statusWord());
    s.setTx(0x6064, 0, static_cast<uint32_t>(jt.encoderCount(arm_.q[i])));
    s.setTx(0x606C, 0, static_cast<uint32_t>(saturate32(arm_.qdot[i] * jt.countsPerRad())));
    s.setTx(0x6077, 0, static_cast<uint16_t>(d.reportedTorque));
    s.setTx(0x6061, 0, static_cast<uint8_t>(d.mode));
  }
}

void SimulatedBus::progressSdoRequests() {
  if (!master_) return;
  const uint64_t now = cycles_.load(std::memory_order_relaxed);
  for (const auto& c : master_->configs) {
    // A position outside the bus borrows slave 0 only to have a valid reference; `answers` is
    // false for it, so its data is never used.
    const SimSlave& s = slaves_[c->position < 8 ? c->position : 0];
    for (const auto& rp : c->requests) {
      ec_sdo_request& r = *rp;
      if (r.state.load(std::memory_order_acquire) != EC_REQUEST_BUSY) continue;
      const uint64_t elapsed = now - r.startCycle.load(std::memory_order_relaxed);
      const bool answers = c->position < 8 && responding(s) && s.sdoFault != SdoFault::kNoAnswer;
      // -1 means still running: the request stays busy for a later cycle.
      int done = -1;
      // The answer comes at the earliest `sdoDelayCycles_` cycles after the request started, and
      // an abort takes just as long as a value.
      if (answers && elapsed >= static_cast<uint64_t>(sdoDelayCycles_)) {
        if (s.sdoFault == SdoFault::kAbort) {
          done = EC_REQUEST_ERROR;
        } else {
          size_t length = 0;
          uint8_t value[4096];
          const size_t cap = std::min(r.size, sizeof value);
          if (s.upload(r.index, r.subindex, value, cap, length) == 0) {
            // A value shorter than the request leaves zeros behind it, not the rest of an earlier
            // read.
            std::memset(r.data.data(), 0, r.data.size());
            std::memcpy(r.data.data(), value, length);
            done = EC_REQUEST_SUCCESS;
          } else {
            done = EC_REQUEST_ERROR;
          }
        }
      } else if (r.timeoutMs.load(std::memory_order_relaxed) > 0 &&
                 elapsed * periodNs_ >=
                     static_cast<uint64_t>(r.timeoutMs.load(std::memory_order_relaxed)) * 1000000ull) {
        // The timeout runs in simulated time: 50 ms at a 1 ms period ends after 50 cycles. With a
        // timeout of 0, a request to a silent board stays busy.
        done = EC_REQUEST_ERROR;
      }
      if (done >= 0) {
        // The release store comes after the data, so a thread that sees success with an acquiring
        // load also sees the complete value.
        r.state.store(done, std::memory_order_release);
        busyRequests_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
  }
}

// Builds the snapshot locally and hands it over in one store. `block_` must not be null; both
// callers check it first.
void SimulatedBus::publish() {
  SimObservation o{};
  o.tick = cycles_.load(std::memory_order_relaxed);
  o.time = time_;
  o.busPid = static_cast<int32_t>(getpid());
  o.linkUp = linkUp_;
  o.active = master_ && master_->activated;
  for (int p = 0; p < 8; ++p) {
    o.alState[p] = alState(p);
    if (linkUp_ && slaves_[p].present) ++o.responding;
  }
  for (int j = 1; j <= 6; ++j) {
    const SimSlave& s = slaves_[j];
    const int i = j - 1;
    o.controlWord[i] = controlWord(j);
    o.statusWord[i] = s.drive.statusWord();
    o.errorCode[i] = s.drive.errorCode;
    o.mode[i] = s.drive.mode;
    o.modeDisplay[i] = static_cast<int8_t>(s.txValue(0x6061, 0));
    o.brake[i] = arm_.brake[i];
    o.targetTorque[i] = targetTorque(j);
    o.actualTorque[i] = s.drive.reportedTorque;
    o.targetPosition[i] = targetPosition(j);
    o.actualPosition[i] = actualPosition(j);
    o.q[i] = arm_.q[i];
    o.qdot[i] = arm_.qdot[i];
    o.torque[i] = s.drive.torque;
    o.brakeOutput[i] = s.drive.brakeOutput;
    // Stays 0 when the joint has no wall, so the flag is needed to tell that from a wall at 0.
    double wallRad = 0.0;
    o.wall[i] = wall(j, wallRad) ? 1 : 0;
    // Back to degrees, the unit in which the wall command is given.
    o.wallAngle[i] = wallRad / kRadPerDeg;
  }
  // These are the outputs the I/O module, and below it the tool, last accepted in OP, not what the
  // application has just written.
  std::memcpy(o.ioOutputs, slaves_[0].rx.data(), sizeof o.ioOutputs);
  std::memcpy(o.toolOutputs, slaves_[7].rx.data(), sizeof o.toolOutputs);
  block_->observation.store(o);
}

}  // namespace ZorvSimulation
