// Asks for the event bus after its destruction at exit (as a late static
// destructor of a plug-in would) and publishes through the rebuilt bus.
#include <cstdio>
#include <cstdlib>

#include "framework/EventGenerator.h"

using TOLMZorv::Events::_Event;
using TOLMZorv::Events::EventGenerator;

namespace {
int delivered = 0;
struct LateUser {
  void onEvent(const void*, _Event& e) {
    if (e.code == 42) ++delivered;
  }
} lateUser;

void atExit() {
  // Registered before the bus exists, so it runs after the bus was destroyed.
  EventGenerator* bus = EventGenerator::getInstance();
  bus->subscribe(&lateUser, &LateUser::onEvent);
  _Event e;
  e.type = 0;
  e.code = 42;
  bus->publishEvent(e);
  bus->publishEvent(e);
  bus->unsubscribe(&lateUser, &LateUser::onEvent);
  std::printf("delivered after exit: %d\n", delivered);
  std::fflush(stdout);
}
}  // namespace

int main() {
  std::atexit(atExit);
  _Event e;
  e.type = 2;
  e.code = 1;
  EventGenerator::getInstance()->publishEvent(e);
  return 0;
}
