/*
 * Scales raw sensor counts into forces and moments and, sharing no state with that, lets update
 * step the command word through states 1, 3, 4, 5, 2, 6 and 0, in that order.
 */
#include "control_task/hardware/FTSensor.h"

#include <climits>

namespace TOLMTool {

namespace {
constexpr int32_t kCommandInterval = 1000;
}

FTSensor::FTSensor() : command(0), state(-1), countdown(0), value{} {}

FTSensor::~FTSensor() = default;

void FTSensor::setFTValue(const int16_t* counts) {
  for (int k = 0; k < 3; ++k) value[k] = counts[k] * kNewtonPerCount;
  for (int k = 3; k < 6; ++k) value[k] = counts[k] * kNewtonMetrePerCount;
}

void FTSensor::resetBias() { state = 6; }

void FTSensor::update() {
  if (state == -1) {
    countdown = 0;
    state = 1;
    return;
  }
  if (state < 0 || state > 6) return;
  // Tested before the decrement, so a countdown of 1000 holds back the next 1000 calls and the
  // following command is set on the 1001st.
  const bool expired = countdown <= 0;
  // In the last steps the countdown is not set again: it keeps going down and
  // must stop before it would wrap.
  if (countdown > INT_MIN) --countdown;
  if (!expired) return;
  switch (state) {
    case 1: command = 12, countdown = kCommandInterval, state = 3; break;
    case 3: command = 2063, countdown = kCommandInterval, state = 4; break;
    case 4: command = 524552, countdown = kCommandInterval, state = 5; break;
    case 5: command = 2031880, countdown = kCommandInterval, state = 2; break;
    case 2: command = 11, countdown = kCommandInterval, state = 6; break;
    case 6: command = 273, state = 0; break;
    case 0: command = 267; break;
  }
}

}  // namespace TOLMTool
