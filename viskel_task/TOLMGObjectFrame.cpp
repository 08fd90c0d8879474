/*
 * Holds a frame's values and turns them into its wire record; the setters raise the flag bits that
 * decide which optional fields writeRecord emits.
 */
#include "viskel_task/TOLMGObjectFrame.h"

#include <atomic>

#include "viskel_task/ViskelWire.h"

namespace TOLMHelper {

int32_t TOLMGObject::_GenerateID() {
  // Relaxed order is enough: the increment is atomic and publishes no other data.
  static std::atomic<int32_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

TOLMGObjectFrame::TOLMGObjectFrame() : number(_GenerateID()) {}

void TOLMGObjectFrame::makeTransformData(const LieGroup::HTransform& transform, float out[12]) {
  ViskelWire::poseFloats(transform, out);
}

void TOLMGObjectFrame::setTransform(const LieGroup::HTransform& transform) {
  float f[12];
  makeTransformData(transform, f);
  for (int i = 0; i < 9; ++i) rotation[i] = f[i];
  for (int i = 0; i < 3; ++i) position[i] = f[9 + i];
  flags |= kFlagRotation | kFlagPosition;
}

void TOLMGObjectFrame::setSize(float a, float b) {
  size[0] = a;
  size[1] = b;
  flags |= kFlagSize;
}

// The buffer needs 13 bytes plus the flagged fields: flags 0x31 give 13 + 36 + 12 = 61, and size
// makes it 69.
int TOLMGObjectFrame::writeRecord(unsigned char* out) const {
  unsigned char* p = out;
  ViskelWire::putInt32(p, kind);
  p[4] = flags;
  ViskelWire::putInt32(p + 5, attachIndex);
  ViskelWire::putInt32(p + 9, number);
  p += kHeadBytes;
  // Captures p by reference, so each field starts where the previous one ended.
  auto putAll = [&p](const float* values, int count) {
    for (int i = 0; i < count; ++i, p += 4) ViskelWire::putFloat(p, values[i]);
  };
  if (flags & kFlagRotation) putAll(rotation, 9);
  if (flags & kFlagPosition) putAll(position, 3);
  if (flags & kFlagSize) putAll(size, 2);
  return static_cast<int>(p - out);
}

}  // namespace TOLMHelper
