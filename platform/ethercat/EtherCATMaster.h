#pragma once
// The calls and records of the EtherCAT master library that the control task
// uses, declared here from what the control task expects of them: the bus
// start-up (request, slave configurations with their PDO tables, SDO
// requests, domains, distributed clocks, the mode download, activation), the
// cyclic exchange, the master state, the SDO requests of the supervisor
// threads, and the release. Nothing else of the library is declared.
//
// Every build links the simulated master (SimulatedMaster.cpp), which runs
// the arm's eight boards on a simulated bus (SimulatedBus.h).
//
// Calling rules (those of the master library): the configuration calls run
// before ecrt_master_activate on one thread; afterwards the exchange calls
// belong to the cyclic thread, and the SDO request calls may come from other
// threads, one at a time per request (the control task holds its SDO mutex).
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

/// Opaque handles.
typedef struct ec_master ec_master_t;
typedef struct ec_slave_config ec_slave_config_t;
typedef struct ec_domain ec_domain_t;
typedef struct ec_sdo_request ec_sdo_request_t;

/// End of a list whose length is not given.
#define EC_END ~0U

/// Direction of a sync manager, seen from the master.
typedef enum {
  EC_DIR_INVALID,
  EC_DIR_OUTPUT,  ///< master to slave (RxPDOs)
  EC_DIR_INPUT,   ///< slave to master (TxPDOs)
  EC_DIR_COUNT
} ec_direction_t;

/// Watchdog mode of a sync manager.
typedef enum { EC_WD_DEFAULT, EC_WD_ENABLE, EC_WD_DISABLE } ec_watchdog_mode_t;

/// State of an SDO request.
typedef enum {
  EC_REQUEST_UNUSED,   ///< never started
  EC_REQUEST_BUSY,     ///< a transfer runs
  EC_REQUEST_SUCCESS,  ///< the last transfer succeeded; the data is valid
  EC_REQUEST_ERROR     ///< the last transfer failed (abort or time-out)
} ec_request_state_t;

/// One entry of a PDO: object index, subindex and length in bits.
typedef struct {
  uint16_t index;
  uint8_t subindex;
  uint8_t bit_length;
} ec_pdo_entry_info_t;

/// One PDO with its entries.
typedef struct {
  uint16_t index;
  unsigned int n_entries;
  const ec_pdo_entry_info_t* entries;
} ec_pdo_info_t;

/// One sync manager with its PDOs. A list of them ends with index 0xff.
typedef struct {
  uint8_t index;
  ec_direction_t dir;
  unsigned int n_pdos;
  const ec_pdo_info_t* pdos;
  ec_watchdog_mode_t watchdog_mode;
} ec_sync_info_t;

/// Registration of one PDO entry in a domain. A list ends with an all-zero
/// record (index 0).
typedef struct {
  uint16_t alias;
  uint16_t position;
  uint32_t vendor_id;
  uint32_t product_code;
  uint16_t index;
  uint8_t subindex;
  unsigned int* offset;        ///< receives the entry's byte offset in the domain
  unsigned int* bit_position;  ///< receives the bit position inside that byte
} ec_pdo_entry_reg_t;

/// State of the master: responding slaves, OR of their application-layer
/// states (1 INIT, 2 PREOP, 4 SAFEOP, 8 OP) and the link.
typedef struct {
  unsigned int slaves_responding;
  unsigned int al_states : 4;
  unsigned int link_up : 1;
} ec_master_state_t;

// ---- Start-up -------------------------------------------------------------------

/// Reserves master `master_index` for this application; null when it is not
/// available.
ec_master_t* ecrt_request_master(unsigned int master_index);
/// Releases the master and everything created through it.
void ecrt_release_master(ec_master_t* master);

/// The configuration of the slave at (alias, position), expected to have the
/// given identity. Null when it conflicts with an earlier configuration of
/// that slave. Whether the slave is there only shows once the bus runs.
ec_slave_config_t* ecrt_master_slave_config(ec_master_t* master, uint16_t alias, uint16_t position, uint32_t vendor_id,
                                            uint32_t product_code);
/// Sync managers, PDOs and entries of a slave; `n_syncs` may be EC_END. Below
/// 0 when the slave's kind does not have them.
int ecrt_slave_config_pdos(ec_slave_config_t* sc, unsigned int n_syncs, const ec_sync_info_t* syncs);
/// Distributed clocks of a slave: assign-activate word and the SYNC0 and SYNC1
/// cycle times and shifts (ns).
int ecrt_slave_config_dc(ec_slave_config_t* sc, uint16_t assign_activate, uint32_t sync0_cycle_time,
                         int32_t sync0_shift_time, uint32_t sync1_cycle_time, int32_t sync1_shift_time);
/// An SDO request of `size` bytes for object index:subindex of the slave.
ec_sdo_request_t* ecrt_slave_config_create_sdo_request(ec_slave_config_t* sc, uint16_t index, uint8_t subindex,
                                                       size_t size);

/// A new process-data domain.
ec_domain_t* ecrt_master_create_domain(ec_master_t* master);
/// Registers every entry of the list in the domain, storing each one's byte
/// offset and bit position. Below 0 when an entry is not mapped.
int ecrt_domain_reg_pdo_entry_list(ec_domain_t* domain, const ec_pdo_entry_reg_t* regs);
/// The slave whose clock the others follow. 0, or a negative error number.
int ecrt_master_select_reference_clock(ec_master_t* master, ec_slave_config_t* sc);

/// Writes `data_size` bytes into object index:subindex of the slave at
/// `slave_position`, waiting for the answer. 0, or below 0 with the slave's
/// abort code in `abort_code` (0 when the slave did not answer).
int ecrt_master_sdo_download(ec_master_t* master, uint16_t slave_position, uint16_t index, uint8_t subindex,
                             const uint8_t* data, size_t data_size, uint32_t* abort_code);

/// Ends the configuration and starts cyclic operation. 0, or below 0.
int ecrt_master_activate(ec_master_t* master);
/// The domain's process data; null before activation.
uint8_t* ecrt_domain_data(ec_domain_t* domain);

// ---- Cyclic exchange (the cyclic thread only) ----------------------------------

/// Bus state as of the last exchange.
int ecrt_master_state(const ec_master_t* master, ec_master_state_t* state);
/// Takes in the frames of the last send.
int ecrt_master_receive(ec_master_t* master);
/// Input entries of the received frames into the domain's process data.
int ecrt_domain_process(ec_domain_t* domain);
/// Puts the domain's process data into the next send.
int ecrt_domain_queue(ec_domain_t* domain);
/// The application's time (ns) for the distributed clocks.
int ecrt_master_application_time(ec_master_t* master, uint64_t app_time);
int ecrt_master_sync_reference_clock(ec_master_t* master);
int ecrt_master_sync_slave_clocks(ec_master_t* master);
/// Sends the queued domains.
int ecrt_master_send(ec_master_t* master);

// ---- SDO requests (any thread, one at a time per request) -----------------------

/// Time-out of the request's transfers, ms (0: none).
void ecrt_sdo_request_timeout(ec_sdo_request_t* req, uint32_t timeout_ms);
/// Starts an upload of the object into the request's data.
int ecrt_sdo_request_read(ec_sdo_request_t* req);
ec_request_state_t ecrt_sdo_request_state(ec_sdo_request_t* req);
/// The request's data (its `size` bytes), valid after EC_REQUEST_SUCCESS.
uint8_t* ecrt_sdo_request_data(ec_sdo_request_t* req);

}  // extern "C"

// ---- Process-data access, little-endian at a byte address -----------------------

namespace ecrt_detail {
template <typename T>
inline T read(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void write(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
}  // namespace ecrt_detail

// The box and this build are little-endian x86: the bus byte order is the
// host's, so a plain copy reads and writes the wire value.
#define EC_READ_U8(DATA) ::ecrt_detail::read<uint8_t>(DATA)
#define EC_READ_S8(DATA) ::ecrt_detail::read<int8_t>(DATA)
#define EC_READ_U16(DATA) ::ecrt_detail::read<uint16_t>(DATA)
#define EC_READ_S16(DATA) ::ecrt_detail::read<int16_t>(DATA)
#define EC_READ_U32(DATA) ::ecrt_detail::read<uint32_t>(DATA)
#define EC_READ_S32(DATA) ::ecrt_detail::read<int32_t>(DATA)
#define EC_READ_REAL(DATA) ::ecrt_detail::read<float>(DATA)
#define EC_WRITE_U8(DATA, VAL) ::ecrt_detail::write<uint8_t>(DATA, static_cast<uint8_t>(VAL))
#define EC_WRITE_S8(DATA, VAL) ::ecrt_detail::write<int8_t>(DATA, static_cast<int8_t>(VAL))
#define EC_WRITE_U16(DATA, VAL) ::ecrt_detail::write<uint16_t>(DATA, static_cast<uint16_t>(VAL))
#define EC_WRITE_S16(DATA, VAL) ::ecrt_detail::write<int16_t>(DATA, static_cast<int16_t>(VAL))
#define EC_WRITE_U32(DATA, VAL) ::ecrt_detail::write<uint32_t>(DATA, static_cast<uint32_t>(VAL))
#define EC_WRITE_S32(DATA, VAL) ::ecrt_detail::write<int32_t>(DATA, static_cast<int32_t>(VAL))
