#pragma once
// System interfaces whose hardware speaks CANopen over EtherCAT.
#include "control_task/hardware/SystemInterfaceBase.h"

namespace TOLMHelper {

class SystemInterface_COE : public SystemInterfaceBase {};

}  // namespace TOLMHelper
