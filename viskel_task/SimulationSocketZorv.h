#pragma once
// The simulation server of the streaming task, on its Zorv7 model.
#include "foundation/model/Zorv7.h"
#include "viskel_task/TOLMSimulationSocket.h"

class SimulationSocketZorv : public TOLMHelper::TOLMSimulationSocket<TOLMZorv::Zorv7> {
 public:
  using TOLMHelper::TOLMSimulationSocket<TOLMZorv::Zorv7>::TOLMSimulationSocket;
  // The receive thread ends before any part of the object goes.
  ~SimulationSocketZorv() override { _stopThread(); }
};
