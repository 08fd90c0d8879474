// The event intake runs in the real-time cycle for immediate events: a row of
// the guarantee that the cycle neither allocates nor takes a blocking lock.
#include <gtest/gtest.h>

#include "framework/Event.h"
#include "pendant/TOLMGUISocket.h"
#include "platform/testing/RealtimeWindow.h"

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
  ZorvTesting::RealtimeWindow rt;
  for (int i = 0; i < 1000; ++i) {
    server->_handleCtrlEvent(nullptr, safety);
    server->_handleCtrlEvent(nullptr, reset);
  }
  rt.close();
  EXPECT_EQ(rt.allocations(), 0);
  EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  EXPECT_EQ(server->eventRing().size(), TOLMGUISocket::kEventRingSize);
}
