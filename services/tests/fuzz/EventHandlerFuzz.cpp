/*
 * Drives an event handler from fuzz bytes and aborts when its results break a rule. The first byte
 * picks the path: either the rest fills the command block and one command pass runs, or it is cut
 * into events delivered one by one. Both paths then wait for any reset to finish before comparing
 * the handler's records with the shared block and the controller. One rig serves all inputs, so
 * the handler must be active again and idle before the next step.
 */
#include "services/tests/fuzz/EventHandlerFuzz.h"

#include <Poco/Thread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "services/events/SharedMemoryCommand.h"
#include "services/events/ZorvEventHandler.h"
#include "services/tests/EventHandlerProbe.h"

using namespace TOLMZorv;
using namespace TOLMZorv::Service;
namespace SD = TOLMZorv::SharedData;
namespace Cmd = TOLMZorv::Service::SharedMemoryCommand;

namespace {

// Aborting makes the fuzzer keep the input that broke the rule; the message on stderr names the
// rule.
void check(bool rule, const char* what) {
  if (rule) return;
  std::fprintf(stderr, "event handler fuzz: broken rule: %s\n", what);
  std::abort();
}

/// One handler over a block of its own, active, with its thread not started:
/// the fuzz entry runs the passes and hands in the events itself.
struct FuzzRig {
  FuzzRig() : shm("evhfuzz", SD::kZorvShmSize) {
    std::memset(shm.data, 0, shm.size);  // as the control task clears its block
    ::setenv("ZORV_DELAY_SCALE", "0.001", 1);
    controller.setPeriod(0.00025);
    controller.initController();
    controller.configWaitTimeout = 0.01;
    for (int j = 0; j < 6; ++j) controller.robot.servo[j] = 1;
    hw.slavesInitialized = hw.zeroPositionsSet = hw.torqueConstantsValid = hw.serialNumberSet = true;
    HRI::SmartIOManager::getInstance()->setShmemManager(&shm);
    handler = std::make_unique<ZorvEventHandler>(controller, hw, shm);
    ZorvEventHandlerProbe::setActive(*handler, true);
  }

  /// Lets a reset that an input started run to its end.
  void settle() {
    // Polls in 1 ms sleeps, so a reset gets roughly 20 seconds at least before it counts as hung.
    for (int i = 0; i < 20000 && !ZorvEventHandlerProbe::resetsIdle(*handler); ++i) Poco::Thread::sleep(1);
    check(ZorvEventHandlerProbe::resetsIdle(*handler), "a reset never ends");
    ZorvEventHandlerProbe::setActive(*handler, true);  // after a hard-reset command
  }

  /// The block mirrors the handler's copies, and the copies keep their rules.
  void checkRecords() {
    const SD::ControlStatusRecord s = handler->controlStatus();
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
    // The record is walked as raw bytes, so a field added to it that can hold anything but 0 or 1
    // would fail here.
    for (size_t i = 0; i < sizeof s; ++i) check(b[i] <= 1, "a control status byte is 0 or 1");
    check(std::memcmp(shm.data + SD::kControlStatusOffset, &s, sizeof s) == 0, "control status bytes written");
    const SD::RobotEmergencySharedData e = handler->emergency();
    // The block has to match the handler's emergency copy only while the emergency state is set.
    // Outside it the block may differ, but the copy itself must equal the empty record, which is
    // checked below.
    check(std::memcmp(shm.data + SD::kEmergencyOffset, &e, sizeof e) == 0 || !s.isEmergencyState,
          "emergency record written");
    check(e.text[255] == '\0', "emergency text ends in a NUL");
    if (!s.isEmergencyState) {
      const SD::RobotEmergencySharedData none = SD::noEmergencyRecord();
      check(std::memcmp(&e, &none, sizeof e) == 0, "no emergency state, no emergency recorded");
    } else {
      check(controller.emergencyLatch.load(), "an emergency state latches the controller");
    }
    const SD::RobotStatusRecord r = handler->robotStatus();
    const uint8_t* rb = reinterpret_cast<const uint8_t*>(&r);
    // Byte 1 is exempt from the comparison and may differ between the block and the copy.
    for (size_t i = 0; i < sizeof r; ++i)
      if (i != 1) check(shm.data[SD::kRobotStatusOffset + i] == rb[i], "robot status bytes written");
  }

  TOLMFramework::ShmemManager shm;
  ZorvController controller;
  ZorvEventHandler::SystemInterface hw;
  std::unique_ptr<ZorvEventHandler> handler;
};

FuzzRig& rig() {
  static FuzzRig* r = new FuzzRig();  // lives to the end of the process
  return *r;
}

// The decoder in commandInput picks entries with fixed moduli (5, 12 and 3 for the three tables),
// so a new entry is not reached until its modulus is changed too.
constexpr uint32_t kIntArgs[] = {Cmd::kArgJogFrame, Cmd::kArgJointBoundaryLevel, Cmd::kArgTaskBoundaryLevel,
                                 Cmd::kArgCollisionLevel, Cmd::kArgDefaultProgramSlot};
/// Double arguments: offset and number of values.
constexpr uint32_t kDoubleArgs[][2] = {
    {Cmd::kArgJointWaypointTime, 1}, {Cmd::kArgTaskWaypointTime, 1}, {Cmd::kArgJointTarget, 6},
    {Cmd::kArgJointOffset, 6},       {Cmd::kArgTaskTarget, 6},       {Cmd::kArgTaskOffset, 6},
    {Cmd::kArgHomePosition, 6},      {Cmd::kArgDefaultTCP, 6},       {Cmd::kArgTCPCompensation, 6},
    {Cmd::kArgReferenceFrame, 6},    {Cmd::kArgJointBlendRadius, 1}, {Cmd::kArgTaskBlendRadius, 1}};
constexpr uint32_t kTextArgs[][2] = {{Cmd::kArgJointWaypointName, Cmd::kWaypointNameSize},
                                     {Cmd::kArgTaskWaypointName, Cmd::kWaypointNameSize},
                                     {Cmd::kArgMoveCommandName, Cmd::kMoveCommandNameSize}};

// Fills the block from the input, works out which request should win, runs one pass and compares
// the outcome with that prediction. Returns the winning code, or -1 if no request was set.
int commandInput(FuzzRig& r, const uint8_t* data, size_t size) {
  uint8_t* block = r.shm.data;
  std::memset(block + Cmd::kRequestOffset, 0, Cmd::kCodeSpan);
  // 0xEE is neither 0 nor 1, so an acknowledge the handler wrote can be told from one it left
  // alone.
  std::memset(block + Cmd::kAcknowledgeOffset, 0xEE, Cmd::kCodeSpan);
  // Records of (kind, index, bytes...): requests, int, double and text arguments.
  size_t i = 0;
  // Each turn needs a kind and an index byte. A numeric record with too few bytes left ends the
  // decoding, while a text record takes whatever remains, up to its field's size.
  while (i + 2 <= size) {
    const uint8_t kind = data[i] % 4, index = data[i + 1];
    i += 2;
    if (kind == 0) {
      // The index goes through the priority table, so only codes listed there are ever requested.
      block[Cmd::kRequestOffset + Cmd::kPriorityOrder[index % Cmd::kCommandCount]] = 1;
    } else if (kind == 1 && i + 4 <= size) {
      std::memcpy(block + kIntArgs[index % 5], data + i, 4);
      i += 4;
    } else if (kind == 2 && i + 8 <= size) {
      const uint32_t* field = kDoubleArgs[index % 12];
      // The index selects both the field and the value in it: 38 gives field 38 % 12 = 2, the
      // joint target, and value (38 / 12) % 6 = 3, which lies 24 bytes in.
      std::memcpy(block + field[0] + 8 * ((index / 12) % field[1]), data + i, 8);
      i += 8;
    } else if (kind == 3) {
      const uint32_t* field = kTextArgs[index % 3];
      const size_t n = std::min<size_t>(size - i, field[1]);
      // Text that fills the whole field leaves no NUL at its end, so the handler also meets
      // unterminated names.
      std::memcpy(block + field[0], data + i, n);
      i += n;
    } else {
      break;
    }
  }
  uint8_t requests[Cmd::kCodeSpan];
  // The pass clears the request it serves, so the prediction and the later comparison work on a
  // copy taken beforehand.
  std::memcpy(requests, block + Cmd::kRequestOffset, sizeof requests);
  int first = -1;
  for (uint16_t code : Cmd::kPriorityOrder)
    if (requests[code] != 0) {
      first = code;
      break;
    }

  const ZorvEventHandler::PassResult result = r.handler->_handleSharedMemoryCommandsOnce();
  // Walks the whole code span, not just the known commands, to catch a write to a neighbouring
  // code.
  for (uint32_t code = 0; code < Cmd::kCodeSpan; ++code) {
    const uint8_t req = block[Cmd::kRequestOffset + code], ack = block[Cmd::kAcknowledgeOffset + code];
    if (static_cast<int>(code) == first) {
      check(req == 0, "the served request is cleared");
      check(ack <= 1, "the served command is acknowledged 0 or 1");
    } else {
      check(req == requests[code], "only one request is served per pass");
      check(ack == 0xEE, "no other acknowledge is written");
    }
  }
  using PR = ZorvEventHandler::PassResult;
  if (first < 0) {
    check(result == PR::Idle, "an empty block is an idle pass");
  } else if (first == Cmd::CMD_HARD_RESET) {
    check(result == PR::Finished && !r.handler->isActive(), "the hard reset ends the loop");
  } else {
    // These five commands must report ServedAgain, all others except the hard reset plain Served.
    const bool again = first == Cmd::CMD_STOP_EMERGENCY || first == Cmd::CMD_STOP_SAFE || first == Cmd::CMD_STOP ||
                       first == Cmd::CMD_SOFT_RESET || first == Cmd::CMD_RESET_AUTOMATICALLY;
    check(result == (again ? PR::ServedAgain : PR::Served), "the pass result follows the command");
  }
  // A reset may still be running when the pass returns, so the records are compared after it has
  // ended. This also makes the handler active again after a hard reset.
  r.settle();
  r.checkRecords();
  return first;
}

void eventInput(FuzzRig& r, const uint8_t* data, size_t size) {
  const size_t n = sizeof(Events::_Event);
  for (size_t at = 0; at < size; at += n) {
    Events::_Event e;
    // The buffer starts zeroed, so a short last piece becomes a full event padded with zeros.
    uint8_t raw[sizeof(Events::_Event)] = {};
    std::memcpy(raw, data + at, std::min(n, size - at));
    std::memcpy(static_cast<void*>(&e), raw, n);
    // Keep the type and code near the ones the handler knows, most of the time.
    if ((e.filler[0] & 3) != 0) {
      // The unsigned casts keep the remainders from going negative: a type of -1 becomes
      // 4294967295 % 8 = 7, and a code of -1 picks entry 15 of 24, which is 101.
      e.type = static_cast<int32_t>(static_cast<uint32_t>(e.type) % 8);
      static const int32_t codes[] = {0,  1,  6,   10,  12,  13,  22,  90,  91,  92,  93,  94,
                                      95, 96, 100, 101, 102, 120, 300, 301, 302, 303, 340, 398};
      e.code = codes[static_cast<uint32_t>(e.code) % (sizeof codes / sizeof codes[0])];
      e.argInt[0] = static_cast<int32_t>(static_cast<uint32_t>(e.argInt[0]) % 12);
    }
    r.handler->_handleEvent(nullptr, e);
    r.settle();
    r.checkRecords();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkEventHandlerInput(data, size);
  return 0;
}

int checkEventHandlerInput(const uint8_t* data, size_t size) {
  // Returns before the rig is built; the result is the same -1 as for a command input without a
  // request.
  if (size == 0) return -1;
  FuzzRig& r = rig();
  if (data[0] % 2 == 0) return commandInput(r, data + 1, size - 1);
  eventInput(r, data + 1, size - 1);
  return -2;
}
