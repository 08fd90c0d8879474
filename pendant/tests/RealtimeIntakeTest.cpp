// The event intake runs in the real-time cycle for immediate events: a row of
// the no-allocation guarantee.
#include <gtest/gtest.h>

#include "framework/Event.h"
#include "pendant/TOLMGUISocket.h"
#include "platform/testing/AllocationCounter.h"

using TOLMZorv::Events::_Event;
using TOLMZorv::HRI::TOLMGUISocket;

TEST(PendantRealtime, ImmediateEventIntakeAllocatesNothing) {
  auto server = std::make_unique<TOLMGUISocket>(jsonrpc::JSONRPC_SERVER_V2);
  _Event safety;
  safety.type = 0;
  safety.code = 4;
  safety.argInt[0] = 2;
  safety.seq = 11;
  safety.time = 2.5;
  _Event reset = safety;
  reset.code = 91;
  server->_handleCtrlEvent(nullptr, safety);
  const long before = ZorvTesting::threadAllocations();
  for (int i = 0; i < 1000; ++i) {
    server->_handleCtrlEvent(nullptr, safety);
    server->_handleCtrlEvent(nullptr, reset);
  }
  EXPECT_EQ(ZorvTesting::threadAllocations() - before, 0);
  EXPECT_EQ(server->eventRing().size(), TOLMGUISocket::kEventRingSize);
}
