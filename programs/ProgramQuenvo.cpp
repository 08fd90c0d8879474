// Reports to the remote-monitoring service: the per-run link over the POSIX
// message queue "/mq_quenVO", the start messages of a monitored run, the
// report of each monitoring item and the liveness checks before it (the
// service's counter in "quenVOShm", its two status bytes in "zorvSHM").
//
// The queue is opened with the service's attributes (100 messages of 1024
// bytes). A kernel whose message-queue limit is lower refuses them (EINVAL);
// the queue is then opened at the kernel's limit, with one line naming the
// depth: record, priority and name stay what the service expects.
//
// Threads: the run thread only; the block bytes are read without a lock.
#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "control_task/records/RobotSharedData.h"
#include "control_task/records/SharedStatusBytes.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "platform/Settings.h"
#include "programs/Program.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

// Links a program run to the monitoring service through a message queue held in quenvoQueue, where
// -1 means none. _startQuenvoRun opens and empties the queue, sends the start messages, checks the
// status bytes and takes the first counter reading. Each report step then compares the counter
// with the last accepted reading before it builds and sends its message. The send's result decides
// whether the run goes on, pauses on the same command or ends.
constexpr auto kFailureWait = std::chrono::milliseconds(100);
constexpr auto kStartSettle = std::chrono::milliseconds(10);
constexpr double kLivenessWindow = 0.25;  // s of controller time
// Non-blocking, so that a full queue refuses a message with EAGAIN and emptying the queue ends,
// where either would otherwise hold up the run thread.
constexpr int kOpenFlags = O_RDWR | O_CREAT | O_NONBLOCK;

/// The kernel's largest queue depth for this process, or 0 when unknown.
long kernelQueueDepth() {
  std::ifstream in("/proc/sys/fs/mqueue/msg_max");
  long depth = 0;
  if (!(in >> depth)) return 0;
  return depth;
}

// Returns -1 with errno set on failure. The attributes count only when this call creates the
// queue; an existing one keeps its own depth and message size.
mqd_t openQueue(const std::string& name, long depth) {
  mq_attr attr{};
  attr.mq_flags = kOpenFlags;
  attr.mq_maxmsg = depth;
  attr.mq_msgsize = kQuenvoQueueMessageSize;
  return ::mq_open(name.c_str(), kOpenFlags, 0666, &attr);
}

/// Copies a text of a block anyone can write: at most 127 characters, up to
/// its first zero.
void copyBounded(char (&dst)[128], const char* src, size_t srcSize) {
  size_t n = 0;
  // Leaves room for the closing zero: a 200-byte source gives 127, a 16-byte one gives 16, so a
  // source without a zero is not read past its end.
  const size_t limit = srcSize < sizeof dst - 1 ? srcSize : sizeof dst - 1;
  while (n < limit && src[n] != '\0') ++n;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

/// A text of ours into a record field, cut to 127 characters; the bytes
/// behind it are zero.
void setText(char (&dst)[128], const char* text) {
  // The whole record is sent, not just the text, so bytes left over from before would go out with
  // it.
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, text, ::strnlen(text, sizeof dst - 1));
}

}  // namespace

// Can be called repeatedly: without an open queue it does nothing. Only this process's descriptor
// is closed; the named queue and its messages remain.
void Program::_finishQuenvo() {
  if (quenvoQueue != -1) {
    ::mq_close(static_cast<mqd_t>(quenvoQueue));
    quenvoQueue = -1;
  }
}

void Program::_readQuenvoStatus(uint8_t& reporterState, uint8_t& serverState) const {
  // Zeros stay when the block is absent or too small, and the callers treat a zero as not running
  // or not connected.
  uint8_t bytes[2] = {0, 0};
  if (shmemManager != nullptr && shmemManager->size >= kQuenvoStatusAreaSize)
    readSharedBytes(shmemManager, kQuenvoReporterStateOffset, bytes, 2);
  reporterState = bytes[0];
  serverState = bytes[1];
}

int32_t Program::_readQuenvoCount() const {
  // A missing block reads as a constant 0, which the report step sees as a counter that stands
  // still.
  if (!quenvoShm || !quenvoShm->fits(0, sizeof(int32_t))) return 0;
  return __atomic_load_n(reinterpret_cast<const int32_t*>(quenvoShm->data), __ATOMIC_RELAXED);
}

// Returns 0 when sent, 1 when the queue refused the message and -1 when there is no queue or the
// type is not positive. Each failure publishes an event and waits 100 ms before returning.
int Program::_sendQuenvoMessage(QuenvoIPCMessage message) {
  if (quenvoQueue == -1) {
    _publishProgramEvent(kProgramErrorEventCode, 56, quenvoQueue);
    std::printf("Program : Quenvo msg queue is null. Failed to send message.\n");
    std::this_thread::sleep_for(kFailureWait);
    return -1;
  }
  if (message.msgType <= 0) {
    _publishProgramEvent(kProgramErrorEventCode, 54, message.msgType);
    std::printf("Program : Invalid msg type (also include none).\n");
    std::this_thread::sleep_for(kFailureWait);
    return -1;
  }
  if (::mq_send(static_cast<mqd_t>(quenvoQueue), reinterpret_cast<const char*>(&message), sizeof message,
                kQuenvoMessagePriority) == 0) {
    std::printf("Program : Done to Send Message(mqfd=[%d], msgType=[%ld], msgName=[%s], mData=[%s])!\n", quenvoQueue,
                static_cast<long>(message.msgType), message.msgName, message.mData);
    return 0;
  }
  // Saved at once, since the event and the print below may change errno.
  const int error = errno;
  if (error == EAGAIN) {
    _publishProgramEvent(kProgramWarningEventCode, 53, EAGAIN);
    std::printf("Program : Cancel Send Message. Message Queue is Full.\n");
  } else {
    _publishProgramEvent(kProgramWarningEventCode, 51, error);
    std::printf("Program : Send IPC Quenvo Message Failed. (errno=%d)\n", error);
  }
  std::this_thread::sleep_for(kFailureWait);
  return 1;
}

// Returns 0 when all start messages went out, -2 when at least one did not, the positive errno
// when the queue could not be opened, and -1 when the program is not running or monitoring is off.
int Program::_initQuenvo() {
  if (!isRunning()) return -1;
  // Closes a queue left from an earlier run first; its descriptor would be lost when quenvoQueue
  // is overwritten.
  _finishQuenvo();
  if (!quenvoEnabled) return -1;

  const std::string name = TOLMPlatform::Settings::objectName(kQuenvoQueueName);
  mqd_t queue = openQueue(name, kQuenvoQueueDepth);
  if (queue == static_cast<mqd_t>(-1) && errno == EINVAL) {
    const long depth = kernelQueueDepth();
    // Retries only with a smaller, known depth: with a limit of 10 the queue is opened for 10
    // messages. If that fails too, errno is put back to the first refusal's EINVAL for the report
    // below.
    if (depth > 0 && depth < kQuenvoQueueDepth) {
      queue = openQueue(name, depth);
      if (queue != static_cast<mqd_t>(-1))
        std::printf("Program : The kernel allows at most %ld messages per queue; %s holds %ld instead of %ld.\n", depth,
                    name.c_str(), depth, kQuenvoQueueDepth);
      else
        errno = EINVAL;
    }
  }
  if (queue == static_cast<mqd_t>(-1)) {
    const int error = errno;
    std::printf("Program : Create/Get Quenvo IPC Message Queue failed. (errno=%d)\n", error);
    return error;
  }
  quenvoQueue = static_cast<int32_t>(queue);
  std::printf("Program : Create/Get Quenvo IPCMessage Queue! (mqfdQuenvo=%d)\n", quenvoQueue);

  // Drops messages left from before, so the service gets this run's start messages first. The
  // buffer must be at least the queue's message size, or mq_receive fails.
  char buffer[kQuenvoQueueMessageSize];
  while (::mq_receive(queue, buffer, sizeof buffer, nullptr) >= 0) {
  }
  if (errno == EAGAIN)
    std::printf("Program : Quenvo IPC Message Queue is cleared.\n");
  else
    std::printf("Program : Quenvo IPC Message Queue clearing Failed errno=%d\n", errno);

  SharedData::RobotSystemInfoRecord info;
  // Without a fitting block the record stays zero, and the serial number and version go out as
  // empty texts.
  std::memset(&info, 0, sizeof info);
  if (shmemManager != nullptr && shmemManager->fits(SharedData::kSystemInfoOffset, sizeof info))
    std::memcpy(&info, shmemManager->data + SharedData::kSystemInfoOffset, sizeof info);

  // One failed send does not stop the others; it only turns the result into -2.
  bool allSent = true;
  auto send = [&](int32_t type, const char* msgName, const char* data) {
    QuenvoIPCMessage message;
    message.msgType = type;
    setText(message.msgName, msgName);
    setText(message.mData, data);
    message.dataLen = static_cast<int32_t>(std::strlen(message.mData));
    if (_sendQuenvoMessage(message) != 0) allSent = false;
  };
  char text[128];
  copyBounded(text, quenvoAddress.c_str(), quenvoAddress.size());
  send(QuenvoIPCMessage::IP_ADDRESS, "ip_address", text);
  copyBounded(text, info.robotSN, sizeof info.robotSN);
  send(QuenvoIPCMessage::ROBOT_SERIAL, "robot_sn", text);
  copyBounded(text, info.buildVersion, sizeof info.buildVersion);
  send(QuenvoIPCMessage::SOFTWARE_VERSION, "zorv_sw_ver", text);
  for (int slot = 0; slot < kQuenvoSlots; ++slot) {
    // Every slot is announced, also an unused one. Slot 2 named "cycle" with type 1 and parameter
    // 60 gives "kpi2,cycle,hour,count,60"; an unnamed slot 0 gives "kpi0,,hour,none,0".
    const QuenvoSlot& s = quenvoSlots[slot];
    const bool named = s.name[0] != '\0';
    const char* kind = "none";
    int number = 0;
    if (named && s.type == 1) {
      kind = "count";
      number = s.parameter;
    } else if (named && s.type == 2) {
      kind = "mean";
      number = s.parameter;
    }
    // The whole text is cut to 127 characters when it goes into the record.
    char line[sizeof s.name + 64];
    std::snprintf(line, sizeof line, "kpi%d,%.127s,%s,%s,%d", slot, s.name, "hour", kind, number);
    send(QuenvoIPCMessage::KPI_CONFIG, "kpi_config", line);
  }
  return allSent ? 0 : -2;
}

bool Program::_startQuenvoRun() {
  const int opened = _initQuenvo();
  bool failed = false;
  if (opened == -2) {
    _publishProgramEvent(kProgramErrorEventCode, 55, 0);
    _finishQuenvo();
    failed = true;
  } else if (opened > 0) {
    _publishProgramEvent(kProgramErrorEventCode, 50, opened);
    _finishQuenvo();
    failed = true;
  }
  // Checked even after a failed start, so that a stopped service or lost server gets its own event
  // too.
  uint8_t reporterState = 0, serverState = 0;
  _readQuenvoStatus(reporterState, serverState);
  if (reporterState == 0) {
    _publishProgramEvent(kProgramErrorEventCode, 61, 0);
    std::printf("Program : Quenvo is not running. (checked by shared memory state)\n");
    _finishQuenvo();
    return false;
  }
  if (serverState == 0) {
    _publishProgramEvent(kProgramErrorEventCode, 62, 0);
    std::printf("Program : Quenvo server is not connected.\n");
    _finishQuenvo();
    return false;
  }
  if (failed) return false;
  // With 0 as the last check time, the first report usually lies beyond the 0.25 s window, so the
  // counter must have moved from the value read next.
  quenvoCheckTime = 0.0;
  quenvoPrevCount = _readQuenvoCount();
  std::this_thread::sleep_for(kStartSettle);
  return true;
}

QuenvoIPCMessage Program::_makeQuenvoReport(int slot) const {
  QuenvoIPCMessage message;
  if (slot < 0 || slot >= kQuenvoSlots) return message;  // type 0: refused by the send
  std::snprintf(message.msgName, sizeof message.msgName, "kpi%d", slot);
  const QuenvoSlot& s = quenvoSlots[slot];
  if (s.type == 1) {
    message.msgType = QuenvoIPCMessage::KPI_COUNT;
    // A counting item reports one occurrence per call: the data is "1" and the length 2.
    std::snprintf(message.mData, sizeof message.mData, "%d", 1);
  } else if (s.type == 2) {
    message.msgType = QuenvoIPCMessage::KPI_VALUE;
    SmartIOManager* io = SmartIOManager::getInstance();
    switch (s.target) {
      case 1: std::snprintf(message.mData, sizeof message.mData, "%d", static_cast<int>(io->getSmartAI(0))); break;
      case 2: std::snprintf(message.mData, sizeof message.mData, "%d", static_cast<int>(io->getSmartAI(1))); break;
      case 100: {
        // Without a large enough block the zeros are reported, as six times "0.000".
        double peak[6] = {0, 0, 0, 0, 0, 0};
        const uint32_t offset = SharedData::kRobotMotorOffset + offsetof(SharedData::RobotMotorSharedData, monitorMax);
        if (shmemManager != nullptr && shmemManager->size >= SharedData::kRobotMotorOffset + 0xC8)
          std::memcpy(peak, shmemManager->data + offset, sizeof peak);
        std::snprintf(message.mData, sizeof message.mData, "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f", peak[0], peak[1], peak[2],
                      peak[3], peak[4], peak[5]);
        break;
      }
      default: std::snprintf(message.mData, sizeof message.mData, "-1"); break;
    }
  } else {
    message.mData[0] = '\0';
    return message;  // type 0, no data
  }
  // Counts the closing zero, unlike the length in the start messages.
  message.dataLen = static_cast<int32_t>(std::strlen(message.mData)) + 1;
  return message;
}

Program::StepResult Program::_stepQuenvoReport(QuenvoCommand* command) {
  const int slot = command->slot;
  std::printf("Program : Try to Send Quenvo IPC Message idx=%d\n", slot);
  // Pauses the run and stays on this command, so the report is tried again after a resume.
  auto failed = [this]() -> StepResult {
    std::this_thread::sleep_for(kFailureWait);
    pause();
    return {Step::kStay};
  };
  if (quenvoQueue == -1) {
    _publishProgramEvent(kProgramWarningEventCode, 56, quenvoQueue);
    std::printf("Program : Quenvo msg queue is null.\n");
    return failed();
  }
  uint8_t reporterState = 0, serverState = 0;
  _readQuenvoStatus(reporterState, serverState);
  quenvoCurrCount = _readQuenvoCount();
  const double now = _controllerTime();
  const double last = quenvoCheckTime;
  // With the last check at 10.0 s and an unchanged counter, a report at 10.1 s still passes and
  // one at 10.3 s fails. A zero reporter state fails at any time.
  if ((now - last >= kLivenessWindow && quenvoCurrCount == quenvoPrevCount) || reporterState == 0) {
    _publishProgramEvent(kProgramWarningEventCode, 61, quenvoCurrCount - quenvoPrevCount, reporterState, now - last,
                         now, last);
    std::printf(
        "Program : Quenvo is not running. (checked by shared memory count timeout) timeDiff=%.3f-%.3f=%.3f, "
        "checkDiff=%d-%d=%d, reporterState=%d, serverState=%d\n",
        now, last, now - last, quenvoCurrCount, quenvoPrevCount, quenvoCurrCount - quenvoPrevCount, reporterState,
        serverState);
    return failed();
  }
  if (serverState == 0) {
    _publishProgramEvent(kProgramWarningEventCode, 62, 0);
    std::printf("Program : Quenvo server is not connected.\n");
    return failed();
  }
  switch (_sendQuenvoMessage(_makeQuenvoReport(slot))) {
    case 0:
      std::printf("Program : Checked Quenvo curr=%d, prev=%d\n", quenvoCurrCount, quenvoPrevCount);
      // The reading and its time move on only after a successful send; after a failure the next
      // try is measured against the older ones.
      quenvoPrevCount = quenvoCurrCount;
      quenvoCheckTime = now;
      return {Step::kNext};
    // Pauses directly, as the send has already waited its 100 ms.
    case 1: pause(); return {Step::kStay};
    // Reached with -1: the queue was checked above, so the slot gave a message of type 0. Trying
    // again would not help, and the run ends.
    default: return {Step::kEnd};
  }
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
