#pragma once
// PDO mapping of the end-tool board: RxPDO 0x1600 with the outputs
// 0x7000:01-07, TxPDO 0x1A00 with the inputs 0x6000:01-0A.
#include "platform/ethercat/EtherCATMaster.h"

namespace TOLMHelper {

/// Product code of the end-tool board.
constexpr uint32_t kMirovantaToolProductCode = 0x10000007;

inline constexpr ec_pdo_entry_info_t Mirovanta_Tool_pdo_entries[] = {
    // outputs
    {0x7000, 0x01, 8},
    {0x7000, 0x02, 8},
    {0x7000, 0x03, 32},
    {0x7000, 0x04, 8},
    {0x7000, 0x05, 8},
    {0x7000, 0x06, 8},
    {0x7000, 0x07, 8},
    // inputs
    {0x6000, 0x01, 8},
    {0x6000, 0x02, 8},
    {0x6000, 0x03, 16},
    {0x6000, 0x04, 16},
    {0x6000, 0x05, 16},
    {0x6000, 0x06, 16},
    {0x6000, 0x07, 16},
    {0x6000, 0x08, 16},
    {0x6000, 0x09, 8},
    {0x6000, 0x0A, 8},
};

inline constexpr ec_pdo_info_t Mirovanta_Tool_pdos[] = {
    {0x1600, 7, Mirovanta_Tool_pdo_entries + 0},
    {0x1A00, 10, Mirovanta_Tool_pdo_entries + 7},
};

inline constexpr ec_sync_info_t Mirovanta_Tool_syncs[] = {
    {0, EC_DIR_OUTPUT, 0, nullptr, EC_WD_DEFAULT},
    {1, EC_DIR_INPUT, 0, nullptr, EC_WD_DEFAULT},
    {2, EC_DIR_OUTPUT, 1, Mirovanta_Tool_pdos + 0, EC_WD_DEFAULT},
    {3, EC_DIR_INPUT, 1, Mirovanta_Tool_pdos + 1, EC_WD_DEFAULT},
    {0xff, EC_DIR_INVALID, 0, nullptr, EC_WD_DEFAULT},
};

}  // namespace TOLMHelper
