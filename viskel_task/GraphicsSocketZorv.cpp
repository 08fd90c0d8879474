/*
 * Builds the two records a graphics client gets on 'O', the tool centre point and the reference
 * frame, from the model's transforms at that moment.
 */
#include "viskel_task/GraphicsSocketZorv.h"

using TOLMHelper::TOLMGObjectFrame;

static_assert(GraphicsSocketZorv::kObjectBytes == 138, "two full frame records");
static_assert(GraphicsSocketZorv::kPacketSize == 149, "type-4 packet of two frames");

GraphicsSocketZorv::GraphicsSocketZorv(TOLMZorv::Zorv7* robot) : TOLMGraphicsSocket(robot) {}

int GraphicsSocketZorv::_initPacketData(unsigned char* data) {
  object0.attachIndex = TOLMZorv::Zorv7::kBodies - 1;
  object0.number = 0;
  object0.flags = TOLMGObjectFrame::kFlagBase | TOLMGObjectFrame::kFlagAttached | TOLMGObjectFrame::kFlagPosition |
                  TOLMGObjectFrame::kFlagRotation;  // 0x39
  object0.setTransform(robot_->tcpTransform);
  object0.setSize(kFrameLength, kFrameThickness);  // flags 0x3D

  object1.attachIndex = -1;
  object1.number = 0;
  object1.flags =
      TOLMGObjectFrame::kFlagBase | TOLMGObjectFrame::kFlagPosition | TOLMGObjectFrame::kFlagRotation;  // 0x31
  object1.setTransform(robot_->refFrameTransform);
  object1.setSize(kFrameLength, kFrameThickness);  // flags 0x35

  // Both records are full after setTransform and setSize, so n is 69 + 69 = 138. The base class
  // sends nothing when n differs from DataSize, so leaving out an optional field would silence the
  // reply.
  int n = object0.writeRecord(data);
  n += object1.writeRecord(data + n);
  objectCount = kObjects;
  return n;
}

int GraphicsSocketZorv::_updatePacketData(unsigned char*) {
  objectCount = 0;
  return 0;
}
