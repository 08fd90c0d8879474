#pragma once
#include "logging_task/TOLMDataSocket.h"

namespace TOLMHelper {

/// Data-scope server of the six-axis arm: five groups of six channels (q, qd,
/// qdot, tau, Fext).
class DataSocketZorv6D : public TOLMDataSocket<30> {
 public:
  DataSocketZorv6D();
  ~DataSocketZorv6D() override;
  int _updatePacketData(float* values) override;

  static const int32_t _dataChannelArray[];
  static const int32_t _sizeDataChannelArray;
};

/// Channel table of a seven-axis arm (no socket of that kind is built).
struct DataSocketZorv7D {
  static const int32_t _dataChannelArray[];
  static const int32_t _sizeDataChannelArray;
};

}  // namespace TOLMHelper
