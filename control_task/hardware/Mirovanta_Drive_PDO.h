#pragma once
// PDO mapping of the arm's joint drives (CiA 402 objects): RxPDO 0x1600 with
// the five outputs, TxPDO 0x1A00 with the five inputs.
#include "platform/ethercat/EtherCATMaster.h"

namespace TOLMHelper {

/// Product code of the joint drives.
constexpr uint32_t kMirovantaDriveProductCode = 0x30000000;

inline constexpr ec_pdo_entry_info_t Mirovanta_Drive_pdo_entries[] = {
    {0x6040, 0x00, 16},  // controlword
    {0x607A, 0x00, 32},  // target position
    {0x60FF, 0x00, 32},  // target velocity
    {0x6071, 0x00, 16},  // target torque
    {0x6060, 0x00, 8},   // modes of operation
    {0x6041, 0x00, 16},  // statusword
    {0x6064, 0x00, 32},  // position actual value
    {0x606C, 0x00, 32},  // velocity actual value
    {0x6077, 0x00, 16},  // torque actual value
    {0x6061, 0x00, 8},   // modes of operation display
};

inline constexpr ec_pdo_info_t Mirovanta_Drive_pdos[] = {
    {0x1600, 5, Mirovanta_Drive_pdo_entries + 0},
    {0x1A00, 5, Mirovanta_Drive_pdo_entries + 5},
};

inline constexpr ec_sync_info_t Mirovanta_Drive_syncs[] = {
    {0, EC_DIR_OUTPUT, 0, nullptr, EC_WD_DEFAULT},
    {1, EC_DIR_INPUT, 0, nullptr, EC_WD_DEFAULT},
    {2, EC_DIR_OUTPUT, 1, Mirovanta_Drive_pdos + 0, EC_WD_DEFAULT},
    {3, EC_DIR_INPUT, 1, Mirovanta_Drive_pdos + 1, EC_WD_DEFAULT},
    {0xff, EC_DIR_INVALID, 0, nullptr, EC_WD_DEFAULT},
};

}  // namespace TOLMHelper
