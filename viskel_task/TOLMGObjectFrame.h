#pragma once
// Graphics objects that a custom-graphics client draws with the arm: a
// coordinate frame attached to a model body or to the world.
//
// Record on the wire (little-endian): int32 kind, u8 flags, int32 attach index,
// int32 number, then the optional fields in this order, each present when its
// flag bit is set: float[9] rotation (0x20, columns 0, 1, 2), float[3] position
// in metres (0x10), float[2] size (0x04). Flags 0x01 and 0x08 carry no field.
#include <cstdint>

#include "foundation/model/LieGroup.h"

namespace TOLMHelper {

class TOLMGObject {
 public:
  /// A process-wide number: 0 for the first call, then one more per call.
  static int32_t _GenerateID();
};

class TOLMGObjectFrame : public TOLMGObject {
 public:
  enum Flags : uint8_t {
    kFlagBase = 0x01,
    kFlagSize = 0x04,
    kFlagAttached = 0x08,  // set for a frame on a body; no field
    kFlagPosition = 0x10,
    kFlagRotation = 0x20,
  };
  static constexpr int kHeadBytes = 4 + 1 + 4 + 4;
  /// A record with every optional field present.
  static constexpr int kFullRecordBytes = kHeadBytes + 9 * 4 + 3 * 4 + 2 * 4;  // 69

  TOLMGObjectFrame();

  /// Rotation columns 0, 1, 2 and the position of a transform, as floats.
  static void makeTransformData(const LieGroup::HTransform& transform, float out[12]);
  /// Sets rotation and position from a transform and marks both present.
  void setTransform(const LieGroup::HTransform& transform);
  /// Sets the two size parameters and marks them present.
  void setSize(float a, float b);
  /// Writes the record; the number of bytes written.
  int writeRecord(unsigned char* out) const;

  int32_t kind = 1;
  int32_t attachIndex = -1;  ///< model body, -1 for the world
  int32_t number;
  uint8_t flags = kFlagBase;
  float rotation[9] = {};
  float position[3] = {};
  float size[2] = {};
};

}  // namespace TOLMHelper
