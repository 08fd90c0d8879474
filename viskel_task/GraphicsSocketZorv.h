#pragma once
// The graphics server of the streaming task: two coordinate frames, the arm's
// tool centre point on the last body and the reference frame on the world.
#include "foundation/model/Zorv7.h"
#include "viskel_task/TOLMGObjectFrame.h"
#include "viskel_task/TOLMGraphicsSocket.h"

class GraphicsSocketZorv : public TOLMHelper::TOLMGraphicsSocket<TOLMZorv::Zorv7, 2, 138> {
 public:
  static constexpr int kObjects = 2;
  static constexpr int kObjectBytes = 2 * TOLMHelper::TOLMGObjectFrame::kFullRecordBytes;
  /// Drawn size of both frames: axis length and thickness, m.
  static constexpr float kFrameLength = 0.1f;
  static constexpr float kFrameThickness = 0.01f;

  explicit GraphicsSocketZorv(TOLMZorv::Zorv7* robot);
  ~GraphicsSocketZorv() override { _stopThread(); }

  /// The TCP frame and the reference frame, read from the model now.
  int _initPacketData(unsigned char* data) override;
  int _updatePacketData(unsigned char* data) override;

  TOLMHelper::TOLMGObjectFrame object0;  ///< TCP, on the last body
  TOLMHelper::TOLMGObjectFrame object1;  ///< reference frame, on the world
};
