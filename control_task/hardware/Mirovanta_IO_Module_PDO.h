/*
 * Constant tables that tell the EtherCAT master how the IO module's process data is laid out. They
 * chain by pointer: each used sync manager names one PDO, and each PDO names a run of the shared
 * entry table. The interface's registration walks the same entry table by position, so the tables
 * and that code must change together.
 */
#pragma once
// PDO mapping of the control-box IO module: RxPDO 0x1610 with the outputs
// 0x7100:01-14, TxPDO 0x1A10 with the inputs 0x6100:01-19.
#include "platform/ethercat/EtherCATMaster.h"

namespace TOLMHelper {

/// Product code of the IO module.
constexpr uint32_t kMirovantaIOModuleProductCode = 0x40000000;

// Entry n of the outputs has subindex n + 1, and the inputs repeat this from element 20. The
// interface looks up offsets as subindex - 1, so keep the order.
inline constexpr ec_pdo_entry_info_t Mirovanta_IO_Module_pdo_entries[] = {
    // outputs
    {0x7100, 0x01, 8},
    {0x7100, 0x02, 8},
    {0x7100, 0x03, 8},
    {0x7100, 0x04, 8},
    {0x7100, 0x05, 16},
    {0x7100, 0x06, 16},
    {0x7100, 0x07, 32},
    {0x7100, 0x08, 8},
    {0x7100, 0x09, 8},
    {0x7100, 0x0A, 8},
    {0x7100, 0x0B, 8},
    {0x7100, 0x0C, 8},
    {0x7100, 0x0D, 8},
    {0x7100, 0x0E, 8},
    {0x7100, 0x0F, 8},
    {0x7100, 0x10, 8},
    {0x7100, 0x11, 8},
    {0x7100, 0x12, 8},
    {0x7100, 0x13, 8},
    {0x7100, 0x14, 8},
    // inputs
    {0x6100, 0x01, 8},
    {0x6100, 0x02, 8},
    {0x6100, 0x03, 8},
    {0x6100, 0x04, 8},
    {0x6100, 0x05, 16},
    {0x6100, 0x06, 16},
    {0x6100, 0x07, 16},
    {0x6100, 0x08, 16},
    {0x6100, 0x09, 16},
    {0x6100, 0x0A, 16},
    {0x6100, 0x0B, 16},
    {0x6100, 0x0C, 16},
    {0x6100, 0x0D, 8},
    {0x6100, 0x0E, 8},
    {0x6100, 0x0F, 8},
    {0x6100, 0x10, 8},
    {0x6100, 0x11, 8},
    {0x6100, 0x12, 8},
    {0x6100, 0x13, 8},
    {0x6100, 0x14, 8},
    {0x6100, 0x15, 8},
    {0x6100, 0x16, 8},
    {0x6100, 0x17, 8},
    {0x6100, 0x18, 8},
    {0x6100, 0x19, 8},
};

// The 20 outputs fill elements 0-19, so the 25 inputs start at 20 and end at 44.
inline constexpr ec_pdo_info_t Mirovanta_IO_Module_pdos[] = {
    {0x1610, 20, Mirovanta_IO_Module_pdo_entries + 0},
    {0x1A10, 25, Mirovanta_IO_Module_pdo_entries + 20},
};

inline constexpr ec_sync_info_t Mirovanta_IO_Module_syncs[] = {
    {0, EC_DIR_OUTPUT, 0, nullptr, EC_WD_DEFAULT},
    {1, EC_DIR_INPUT, 0, nullptr, EC_WD_DEFAULT},
    {2, EC_DIR_OUTPUT, 1, Mirovanta_IO_Module_pdos + 0, EC_WD_DEFAULT},
    {3, EC_DIR_INPUT, 1, Mirovanta_IO_Module_pdos + 1, EC_WD_DEFAULT},
    {0xff, EC_DIR_INVALID, 0, nullptr, EC_WD_DEFAULT},
};

}  // namespace TOLMHelper
