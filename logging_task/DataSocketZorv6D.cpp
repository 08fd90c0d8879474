/*
 * Describes the streamed channels to a data-scope client and supplies their values. The tables
 * split a flat float array into five groups; the six-axis one goes to the base class at
 * construction, and _updatePacketData copies out the matching values.
 */
#include "logging_task/DataSocketZorv6D.h"

#include <cstring>

namespace TOLMHelper {

// Each row holds the group index, a zero, the channel count and the channel indices. The indices
// must match the 6 * g + j layout that DataScopeLogger::run fills: tau is group 3, so it starts at
// 18.
const int32_t DataSocketZorv6D::_dataChannelArray[] = {0, 0, 6, 0,  1,  2,  3,  4,  5,   //
                                                       1, 0, 6, 6,  7,  8,  9,  10, 11,  //
                                                       2, 0, 6, 12, 13, 14, 15, 16, 17,  //
                                                       3, 0, 6, 18, 19, 20, 21, 22, 23,  //
                                                       4, 0, 6, 24, 25, 26, 27, 28, 29};
const int32_t DataSocketZorv6D::_sizeDataChannelArray = 45;
static_assert(sizeof(DataSocketZorv6D::_dataChannelArray) == 45 * sizeof(int32_t), "six-axis channel table");

const int32_t DataSocketZorv7D::_dataChannelArray[] = {0, 0, 7, 0,  1,  2,  3,  4,  5,  6,   //
                                                       1, 0, 7, 7,  8,  9,  10, 11, 12, 13,  //
                                                       2, 0, 7, 14, 15, 16, 17, 18, 19, 20,  //
                                                       3, 0, 7, 21, 22, 23, 24, 25, 26, 27,  //
                                                       4, 0, 6, 28, 29, 30, 31, 32, 33};
// Four rows of 3 + 7 entries and a last one of 3 + 6 give 49.
const int32_t DataSocketZorv7D::_sizeDataChannelArray = 49;
static_assert(sizeof(DataSocketZorv7D::_dataChannelArray) == 49 * sizeof(int32_t), "seven-axis channel table");

DataSocketZorv6D::DataSocketZorv6D() : TOLMDataSocket<30>(_dataChannelArray, _sizeDataChannelArray) {}

// Stops the thread while the _updatePacketData override still exists; during the base destructor a
// virtual call would not reach it.
DataSocketZorv6D::~DataSocketZorv6D() { _stopThread(); }

// The caller's buffer must have room for all of channelData.
int DataSocketZorv6D::_updatePacketData(float* values) {
  std::memcpy(values, channelData, sizeof channelData);
  return 30;
}

}  // namespace TOLMHelper
