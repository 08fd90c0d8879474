#pragma once
// The simulated EtherCAT bus behind the master library calls: the arm's eight
// boards (IO module at position 0, joint drives at 1-6, end-tool board at 7),
// the arm they move, and the master's own records (slave configurations,
// domains, SDO requests) that the library calls create.
//
// The arm the drives move is the arm as built: its joints have friction and
// turn their drives' inertia (ArmSimulator::setAsBuilt). The drives deliver at most the joints'
// torque limits (Zorv7Limits.h), in either mode: a larger torque command is
// applied at the limit (and reported so in 0x6077; the command stays in
// 0x6071), and a position a drive in position mode cannot reach within it is
// reached later, or is a following error. A joint can be given a wall, an
// obstacle at an angle given as the controller reports the joint's angle.
//
// Timing. A send that carries a domain with outputs is the bus cycle: the
// boards in OP latch their outputs, the drives run their state machines, the
// arm steps once by the SYNC0 period, and the boards refresh their inputs. An
// input domain's frame picks the boards' inputs up at the send that carries it
// and arrives with the next receive, so the control task reads values one
// cycle old, as on the real bus. Simulated time advances by cycles only.
//
// Start-up. Before activation the boards that are there sit in PREOP and
// answer SDO downloads. After activation each board whose configuration
// matches it (identity, PDO assignment, and for a drive its distributed
// clock with SYNC0) walks PREOP -> SAFEOP -> OP, one state every few cycles;
// any other board stays in PREOP. A board in OP that gets no outputs for 100 ms falls
// back to SAFEOP, and a drive that was enabled faults (0x8130).
//
// Faults and observation: the in-process methods below, or SimCommand
// records posted from any thread (`post`) or through the shared control block
// from another process; all of them take effect at the bus's next cycle
// except where a method says otherwise. Misuse of the library (a released or
// foreign handle, a call out of order) is recorded in `misuses()` and
// printed, and the call fails; it never touches freed memory.
//
// Threads: the configuration calls and the in-process fault methods run on
// one thread while no cycle runs, or on the thread that runs the cycles; the
// SDO request calls may come from any thread; `post` from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ethercat/EtherCATMaster.h"
#include "simulation/armsim/ArmSimulator.h"
#include "simulation/ethercat/SimulatedSlave.h"
#include "simulation/simrobot/SimControlBlock.h"
#include "simulation/simrobot/SimulatedRobot.h"

namespace ZorvSimulation {
class SimulatedBus;

/// Distributed-clock set-up of one slave configuration.
struct DcRecord {
  bool given = false;
  uint16_t assignActivate = 0;
  uint32_t sync0Cycle = 0;
  int32_t sync0Shift = 0;
  uint32_t sync1Cycle = 0;
  int32_t sync1Shift = 0;
};

/// One registered PDO entry, in registration order.
struct RegistrationRecord {
  int domain;  ///< 0 = first domain created
  uint16_t position, index;
  uint8_t subindex;
  unsigned offset;
};

/// One SDO download the master made.
struct DownloadRecord {
  uint16_t position, index;
  uint8_t subindex;
  std::vector<uint8_t> data;
  uint32_t abortCode;
};

/// Marks of the master's records, checked by every library call.
constexpr uint32_t kMasterMagic = 0x4D415354;
constexpr uint32_t kConfigMagic = 0x53434647;
constexpr uint32_t kDomainMagic = 0x444F4D4E;
constexpr uint32_t kRequestMagic = 0x53444F52;

/// Faults of the start-up calls, each at most once per master.
struct InitFaults {
  bool noMaster = false;                    ///< ecrt_request_master gives null
  int slaveConfigFailsAt = -1;              ///< ecrt_master_slave_config for this position gives null
  int sdoRequestFailsAt = -1;               ///< the n-th ecrt_slave_config_create_sdo_request (0 = first) gives null
  int pdoConfigFailsAt = -1;                ///< ecrt_slave_config_pdos for this position fails
  int domainCreateFailsAt = -1;             ///< the n-th ecrt_master_create_domain gives null
  int domainRegisterFailsAt = -1;           ///< ecrt_domain_reg_pdo_entry_list on the n-th domain fails
  int referenceClockError = 0;              ///< errno that ecrt_master_select_reference_clock returns (negated)
  std::array<uint32_t, 8> downloadAbort{};  ///< abort code of ecrt_master_sdo_download by position
  bool activateFails = false;
  int domainDataNullAt = -1;  ///< ecrt_domain_data of the n-th domain gives null
};

}  // namespace ZorvSimulation

// ---- The master's records behind the opaque handles --------------------------------

struct ec_sdo_request {
  uint32_t magic;
  ec_slave_config* config;
  uint16_t index;
  uint8_t subindex;
  size_t size;
  std::atomic<uint32_t> timeoutMs{0};
  std::atomic<int> state{EC_REQUEST_UNUSED};
  std::atomic<uint64_t> startCycle{0};
  std::vector<uint8_t> data;
};

struct ec_slave_config {
  uint32_t magic;
  ec_master* master;
  uint16_t alias, position;
  uint32_t vendor, product;
  /// PDO assignment given by ecrt_slave_config_pdos (0: none).
  uint16_t rxPdo = 0, txPdo = 0;
  bool pdosGiven = false;
  ZorvSimulation::DcRecord dc;
  std::vector<std::unique_ptr<ec_sdo_request>> requests;
};

struct ec_domain {
  uint32_t magic;
  ec_master* master;
  int number;
  struct Pdo {
    ec_slave_config* config;
    bool output;
    unsigned offset;  ///< in the domain
    size_t bytes;
  };
  std::vector<Pdo> pdos;
  size_t size = 0;
  std::vector<uint8_t> image;
  std::vector<uint8_t> frame;
  bool queued = false, inFlight = false, arrived = false;
};

struct ec_master {
  uint32_t magic;
  ZorvSimulation::SimulatedBus* bus;
  std::atomic<bool> released{false};
  bool activated = false;
  std::vector<std::unique_ptr<ec_slave_config>> configs;
  std::vector<std::unique_ptr<ec_domain>> domains;
  int sdoRequestsCreated = 0;
};

namespace ZorvSimulation {

class SimulatedBus {
 public:
  /// A bus with the given robot's boards, made the bus that the master
  /// library reaches in this process until it is destroyed.
  explicit SimulatedBus(const SimulatedRobot& robot = SimulatedRobot::installed());
  ~SimulatedBus();
  SimulatedBus(const SimulatedBus&) = delete;
  SimulatedBus& operator=(const SimulatedBus&) = delete;

  /// The bus the master library reaches; when none was made, one for the
  /// installed robot that also serves the shared control block.
  static SimulatedBus& current();

  /// Serve the shared control block: commands, the emergency-stop level for
  /// the chip, the published snapshot.
  void attachControlBlock();

  // ---- Faults ----------------------------------------------------------------------
  InitFaults initFaults;
  /// A board that is not (or no longer) on the bus; back again it starts in INIT.
  void setSlavePresent(int position, bool present);
  /// The product code the board at `position` reports.
  void setProductCode(int position, uint32_t product);
  void setLinkUp(bool up);
  /// Joint 1-6: the drive faults with `errorCode`; `latched` keeps it faulted
  /// through resets until clearDriveFault.
  void injectDriveFault(int joint, uint16_t errorCode, bool latched = false);
  void clearDriveFault(int joint);
  /// Joint 1-6: the drive falls back to switched on and cannot be enabled.
  void holdSwitchedOn(int joint, bool hold);
  void setMonitorValues(int joint, float v609A, float v60B1, float v607C);
  /// How the board answers SDO transfers (requests and downloads).
  void setSdoFault(int position, SdoFault fault, uint32_t abortCode = 0);
  /// Cycles an SDO request takes (default 8).
  void setSdoDelayCycles(int cycles) { sdoDelayCycles_ = cycles < 1 ? 1 : cycles; }
  /// Torque the environment applies to joints 1-6, N·m.
  void setExternalTorque(const Vector6d& torque);
  /// A payload only the arm carries (kg, centre of mass in the flange frame, m).
  void setPayload(double massKg, const Eigen::Vector3d& com);
  /// Joint 1-6: a wall (ArmSimulator::setWall) where the controller reports
  /// the joint at `controllerRad` (SimulatedRobot::plantAngle), on the side the
  /// joint is on now; false for a joint out of range or an angle that is not
  /// a number. The command record takes degrees inside the joint's range.
  bool setWall(int joint, double controllerRad);
  void removeWall(int joint);
  /// Joint 1-6's wall, in the controller's angle (rad); false when it has none.
  bool wall(int joint, double& controllerRad) const;
  /// An input entry of the IO module (position 0) or the end-tool board (7):
  /// digital-input bytes, analog-input words, force/torque counts.
  bool setInput(int position, uint16_t index, uint8_t subindex, uint64_t value);
  /// Applies a command record now (on the cycle's thread); its result.
  int32_t apply(const SimCommand& command);
  /// Queues a command from any thread for the next cycle; false when full.
  bool post(const SimCommand& command);

  // ---- Observation -----------------------------------------------------------------
  const SimSlave& slave(int position) const { return slaves_[position]; }
  /// Joint 1-6 views of the drive at that joint's bus position.
  uint16_t controlWord(int joint) const { return static_cast<uint16_t>(slaves_[joint].rxValue(0x6040, 0)); }
  uint16_t statusWord(int joint) const { return slaves_[joint].drive.statusWord(); }
  int16_t targetTorque(int joint) const { return static_cast<int16_t>(slaves_[joint].rxValue(0x6071, 0)); }
  int32_t targetPosition(int joint) const { return static_cast<int32_t>(slaves_[joint].rxValue(0x607A, 0)); }
  int32_t actualPosition(int joint) const { return static_cast<int32_t>(slaves_[joint].txValue(0x6064, 0)); }
  int8_t modeOfOperation(int joint) const { return slaves_[joint].drive.mode; }
  uint16_t errorCode(int joint) const { return slaves_[joint].drive.errorCode; }
  bool brakeEngaged(int joint) const { return arm_.brake[joint - 1]; }
  /// The drive's brake output 0x60FE:2.
  uint32_t brakeOutput(int joint) const { return slaves_[joint].drive.brakeOutput; }
  /// An output entry as the board latched it.
  uint64_t output(int position, uint16_t index, uint8_t subindex) const {
    return slaves_[position].rxValue(index, subindex);
  }
  uint8_t alState(int position) const {
    return slaves_[position].present ? slaves_[position].al : static_cast<uint8_t>(kAlNone);
  }
  bool linkUp() const { return linkUp_; }
  const SimulatedRobot& robot() const { return robot_; }
  ArmSimulator& arm() { return arm_; }
  /// Bus cycles run so far, simulated time (s) and the cycle (ns).
  uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
  double time() const { return time_; }
  uint32_t periodNs() const { return periodNs_; }

  /// The master's records: the last master requested (null before any).
  const ec_master* master() const { return master_; }
  const std::vector<RegistrationRecord>& registrations() const { return registrations_; }
  const std::vector<DownloadRecord>& downloads() const { return downloads_; }
  int referenceClockPosition() const { return referenceClock_; }
  int mastersRequested() const { return mastersRequested_; }
  int mastersReleased() const { return mastersReleased_; }
  /// Application times handed in, their last value and how often one went back.
  uint64_t applicationTimes() const { return appTimeCount_; }
  uint64_t lastApplicationTime() const { return lastAppTime_; }
  uint64_t applicationTimeReversals() const { return appTimeReversals_; }
  uint64_t referenceClockSyncs() const { return syncRef_; }
  uint64_t slaveClockSyncs() const { return syncSlaves_; }
  std::vector<std::string> misuses() const;
  /// Misuses of handles whose bus is gone, in this process.
  static int orphanMisuses();

  /// Records a misuse (the library calls); `bus` null: no bus to record it.
  static void misuse(SimulatedBus* bus, const char* call, const char* what);

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // ---- The library calls (SimulatedMaster.cpp) ---------------------------------------
  ec_master_t* requestMaster(unsigned index);
  void releaseMaster(ec_master_t* m);
  ec_slave_config_t* slaveConfig(ec_master_t* m, uint16_t alias, uint16_t position, uint32_t vendor, uint32_t product);
  int configPdos(ec_slave_config_t* sc, unsigned n, const ec_sync_info_t* syncs);
  int configDc(ec_slave_config_t* sc, uint16_t assign, uint32_t c0, int32_t s0, uint32_t c1, int32_t s1);
  ec_sdo_request_t* createSdoRequest(ec_slave_config_t* sc, uint16_t index, uint8_t sub, size_t size);
  ec_domain_t* createDomain(ec_master_t* m);
  int registerEntries(ec_domain_t* d, const ec_pdo_entry_reg_t* regs);
  int selectReferenceClock(ec_master_t* m, ec_slave_config_t* sc);
  int sdoDownload(ec_master_t* m, uint16_t position, uint16_t index, uint8_t sub, const uint8_t* data, size_t size,
                  uint32_t* abortCode);
  int activate(ec_master_t* m);
  uint8_t* domainData(ec_domain_t* d);
  void state(const ec_master_t* m, ec_master_state_t* s) const;
  void receive(ec_master_t* m);
  void process(ec_domain_t* d);
  void queue(ec_domain_t* d);
  void applicationTime(uint64_t t);
  void syncReferenceClock() { ++syncRef_; }
  void syncSlaveClocks() { ++syncSlaves_; }
  void send(ec_master_t* m);
  int sdoRead(ec_sdo_request_t* r);

 private:
  bool responding(const SimSlave& s) const { return linkUp_ && s.present; }
  ec_slave_config* configAt(int position) const;
  bool configured(const SimSlave& s) const;
  /// One bus cycle: outputs are latched already.
  void cycle();
  void stepDrives();
  void progressSdoRequests();
  void drainCommands();
  void publish();
  int32_t applyChecked(const SimCommand& c);

  SimulatedRobot robot_;
  std::array<SimSlave, 8> slaves_;
  ArmSimulator arm_;
  bool linkUp_ = true;
  uint32_t periodNs_ = 1000000;
  uint32_t publishEvery_ = 1;  ///< cycles between snapshots in the control block
  std::atomic<uint64_t> cycles_{0};
  double time_ = 0.0;
  int sdoDelayCycles_ = 8;
  std::atomic<int> busyRequests_{0};

  ec_master* master_ = nullptr;
  std::vector<ec_master*> masters_;
  int mastersRequested_ = 0, mastersReleased_ = 0;
  int domainsCreated_ = 0;
  int referenceClock_ = -1;
  std::vector<RegistrationRecord> registrations_;
  std::vector<DownloadRecord> downloads_;
  uint64_t appTimeCount_ = 0, lastAppTime_ = 0, appTimeReversals_ = 0, syncRef_ = 0, syncSlaves_ = 0;

  mutable std::mutex misuseMutex_;
  std::vector<std::string> misuses_;

  std::mutex postMutex_;
  std::array<SimCommand, 32> posted_{};
  int postedCount_ = 0;
  std::atomic<int> postedPending_{0};

  SimControlBlock* block_ = nullptr;
  SimulatedBus* previous_ = nullptr;
  /// Per drive: outputs arrived in this cycle.
  std::array<bool, 8> outputsThisCycle_{};
};

}  // namespace ZorvSimulation
