// The master library's calls on the simulated bus. Each call checks its
// handle first: a null or foreign handle, or one whose master was released,
// is recorded as a misuse and the call fails without doing anything.
#include <cerrno>

#include "platform/ethercat/EtherCATMaster.h"
#include "simulation/ethercat/SimulatedBus.h"

using ZorvSimulation::SimulatedBus;

namespace {

// The magic number is compared before the other fields are read, so a foreign pointer is refused
// early. The released flag is read from the handle itself, so a handle's memory must stay readable
// after its release.
SimulatedBus* liveMaster(const ec_master* m, const char* call) {
  if (!m || m->magic != ZorvSimulation::kMasterMagic) {
    SimulatedBus::misuse(nullptr, call, "not a master handle");
    return nullptr;
  }
  // When it is the bus pointer that is null, misuse receives that null and records the call
  // against no bus.
  if (m->released || !m->bus) {
    SimulatedBus::misuse(m->bus, call, "master used after its release");
    return nullptr;
  }
  return m->bus;
}

// Checks the configuration's own magic, then hands its master to liveMaster. The outer call's name
// travels along, so the record names the library call that was made.
SimulatedBus* liveConfig(const ec_slave_config* sc, const char* call) {
  if (!sc || sc->magic != ZorvSimulation::kConfigMagic) {
    SimulatedBus::misuse(nullptr, call, "not a slave configuration");
    return nullptr;
  }
  return liveMaster(sc->master, call);
}

SimulatedBus* liveDomain(const ec_domain* d, const char* call) {
  if (!d || d->magic != ZorvSimulation::kDomainMagic) {
    SimulatedBus::misuse(nullptr, call, "not a domain");
    return nullptr;
  }
  return liveMaster(d->master, call);
}

// The longest chain: request, then its configuration, then that one's master. Each link is
// followed only after the object holding it has passed its magic check.
SimulatedBus* liveRequest(const ec_sdo_request* r, const char* call) {
  if (!r || r->magic != ZorvSimulation::kRequestMagic) {
    SimulatedBus::misuse(nullptr, call, "not an SDO request");
    return nullptr;
  }
  return liveConfig(r->config, call);
}

/// Cyclic calls need an active master.
SimulatedBus* activeMaster(const ec_master* m, const char* call) {
  SimulatedBus* bus = liveMaster(m, call);
  // A null bus was already recorded by liveMaster, so nothing is added here. One wrong call gives
  // one record, and the tests count them exactly.
  if (bus && !m->activated) {
    SimulatedBus::misuse(bus, call, "before activation");
    return nullptr;
  }
  return bus;
}

}  // namespace

extern "C" {

// No handle exists yet, so the current bus serves the request. Later calls find their bus through
// the handle instead, even if another bus has become current.
ec_master_t* ecrt_request_master(unsigned int master_index) {
  return SimulatedBus::current().requestMaster(master_index);
}

// A second release fails the released check, so it is recorded and releaseMaster is not called
// again.
void ecrt_release_master(ec_master_t* master) {
  if (SimulatedBus* bus = liveMaster(master, "ecrt_release_master")) bus->releaseMaster(master);
}

ec_slave_config_t* ecrt_master_slave_config(ec_master_t* master, uint16_t alias, uint16_t position, uint32_t vendor_id,
                                            uint32_t product_code) {
  SimulatedBus* bus = liveMaster(master, "ecrt_master_slave_config");
  return bus ? bus->slaveConfig(master, alias, position, vendor_id, product_code) : nullptr;
}

int ecrt_slave_config_pdos(ec_slave_config_t* sc, unsigned int n_syncs, const ec_sync_info_t* syncs) {
  SimulatedBus* bus = liveConfig(sc, "ecrt_slave_config_pdos");
  return bus ? bus->configPdos(sc, n_syncs, syncs) : -EINVAL;
}

int ecrt_slave_config_dc(ec_slave_config_t* sc, uint16_t assign_activate, uint32_t sync0_cycle_time,
                         int32_t sync0_shift_time, uint32_t sync1_cycle_time, int32_t sync1_shift_time) {
  SimulatedBus* bus = liveConfig(sc, "ecrt_slave_config_dc");
  return bus ? bus->configDc(sc, assign_activate, sync0_cycle_time, sync0_shift_time, sync1_cycle_time,
                             sync1_shift_time)
             : -EINVAL;
}

ec_sdo_request_t* ecrt_slave_config_create_sdo_request(ec_slave_config_t* sc, uint16_t index, uint8_t subindex,
                                                       size_t size) {
  SimulatedBus* bus = liveConfig(sc, "ecrt_slave_config_create_sdo_request");
  return bus ? bus->createSdoRequest(sc, index, subindex, size) : nullptr;
}

ec_domain_t* ecrt_master_create_domain(ec_master_t* master) {
  SimulatedBus* bus = liveMaster(master, "ecrt_master_create_domain");
  return bus ? bus->createDomain(master) : nullptr;
}

int ecrt_domain_reg_pdo_entry_list(ec_domain_t* domain, const ec_pdo_entry_reg_t* regs) {
  SimulatedBus* bus = liveDomain(domain, "ecrt_domain_reg_pdo_entry_list");
  return bus ? bus->registerEntries(domain, regs) : -EINVAL;
}

int ecrt_master_select_reference_clock(ec_master_t* master, ec_slave_config_t* sc) {
  SimulatedBus* bus = liveMaster(master, "ecrt_master_select_reference_clock");
  if (!bus) return -EINVAL;
  // A null configuration is passed on to the bus; only one that is given has to pass the handle
  // check.
  if (sc && !liveConfig(sc, "ecrt_master_select_reference_clock")) return -EINVAL;
  return bus->selectReferenceClock(master, sc);
}

// On a bad handle abort_code is left unwritten, so a caller must look at the return value before
// it reads the code.
int ecrt_master_sdo_download(ec_master_t* master, uint16_t slave_position, uint16_t index, uint8_t subindex,
                             const uint8_t* data, size_t data_size, uint32_t* abort_code) {
  SimulatedBus* bus = liveMaster(master, "ecrt_master_sdo_download");
  return bus ? bus->sdoDownload(master, slave_position, index, subindex, data, data_size, abort_code) : -EINVAL;
}

// Asks only for a live master, since activation is what lets activeMaster accept the cyclic calls
// afterwards.
int ecrt_master_activate(ec_master_t* master) {
  SimulatedBus* bus = liveMaster(master, "ecrt_master_activate");
  return bus ? bus->activate(master) : -EINVAL;
}

// Activation is not checked at this level. The bus's answer is returned as it is, so callers test
// for null as BareMaster::start does.
uint8_t* ecrt_domain_data(ec_domain_t* domain) {
  SimulatedBus* bus = liveDomain(domain, "ecrt_domain_data");
  return bus ? bus->domainData(domain) : nullptr;
}

int ecrt_master_state(const ec_master_t* master, ec_master_state_t* state) {
  SimulatedBus* bus = liveMaster(master, "ecrt_master_state");
  // A null state pointer fails the call but is not recorded as a misuse.
  if (!bus || !state) return -EINVAL;
  bus->state(master, state);
  return 0;
}

// The bus's cyclic methods report nothing back here, so 0 means that the handle was live and
// active, not that data arrived.
int ecrt_master_receive(ec_master_t* master) {
  SimulatedBus* bus = activeMaster(master, "ecrt_master_receive");
  if (!bus) return -EINVAL;
  bus->receive(master);
  return 0;
}

int ecrt_domain_process(ec_domain_t* domain) {
  SimulatedBus* bus = liveDomain(domain, "ecrt_domain_process");
  // The domain must pass first because its master field is read next. The short circuit also keeps
  // a bad domain from being recorded twice.
  if (!bus || !activeMaster(domain->master, "ecrt_domain_process")) return -EINVAL;
  bus->process(domain);
  return 0;
}

int ecrt_domain_queue(ec_domain_t* domain) {
  SimulatedBus* bus = liveDomain(domain, "ecrt_domain_queue");
  if (!bus || !activeMaster(domain->master, "ecrt_domain_queue")) return -EINVAL;
  bus->queue(domain);
  return 0;
}

int ecrt_master_application_time(ec_master_t* master, uint64_t app_time) {
  SimulatedBus* bus = activeMaster(master, "ecrt_master_application_time");
  if (!bus) return -EINVAL;
  bus->applicationTime(app_time);
  return 0;
}

int ecrt_master_sync_reference_clock(ec_master_t* master) {
  SimulatedBus* bus = activeMaster(master, "ecrt_master_sync_reference_clock");
  if (!bus) return -EINVAL;
  bus->syncReferenceClock();
  return 0;
}

int ecrt_master_sync_slave_clocks(ec_master_t* master) {
  SimulatedBus* bus = activeMaster(master, "ecrt_master_sync_slave_clocks");
  if (!bus) return -EINVAL;
  bus->syncSlaveClocks();
  return 0;
}

int ecrt_master_send(ec_master_t* master) {
  SimulatedBus* bus = activeMaster(master, "ecrt_master_send");
  if (!bus) return -EINVAL;
  bus->send(master);
  return 0;
}

// Writes the request directly and has no way to report failure. The limit runs in bus time: 500 ms
// at a 1 ms period is 500 cycles in the tests.
void ecrt_sdo_request_timeout(ec_sdo_request_t* req, uint32_t timeout_ms) {
  if (liveRequest(req, "ecrt_sdo_request_timeout")) req->timeoutMs = timeout_ms;
}

// Only starts the transfer; the caller polls the state for the outcome. With a delay of 5 cycles
// the tests see it busy after four bus cycles and finished after the fifth.
int ecrt_sdo_request_read(ec_sdo_request_t* req) {
  SimulatedBus* bus = liveRequest(req, "ecrt_sdo_request_read");
  return bus ? bus->sdoRead(req) : -EINVAL;
}

ec_request_state_t ecrt_sdo_request_state(ec_sdo_request_t* req) {
  // A bad handle reads as a failed request, so a caller polling for the end of a transfer does not
  // wait forever.
  if (!liveRequest(req, "ecrt_sdo_request_state")) return EC_REQUEST_ERROR;
  // The acquire order matters to a reader on another thread: when the state was set with a release
  // store, the data written before it is visible too.
  return static_cast<ec_request_state_t>(req->state.load(std::memory_order_acquire));
}

// The pointer leads into the request's own buffer, so the caller must not free it. Read it after
// the state shows success; a later read replaces the contents.
uint8_t* ecrt_sdo_request_data(ec_sdo_request_t* req) {
  if (!liveRequest(req, "ecrt_sdo_request_data")) return nullptr;
  return req->data.data();
}

}  // extern "C"
