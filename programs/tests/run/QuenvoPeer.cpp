// Plays the remote-monitoring service for the tests, in a process of its own:
// it reads the records from "/mq_quenVO", keeps the counter in "quenVOShm"
// and the two status bytes in "zorvSHM" (names under ZORV_SHM_PREFIX).
// Driven line by line on standard input; every command answers one line:
//   status R S      set reporterState and serverState      -> "ok"
//   count           advance the counter by one               -> "ok <count>"
//   read N MS       receive N records, MS ms for each         -> one line per record, then "ok"
//                   "msg <type> <dataLen> <size> <pad> <name>|<data>" (pad: "zero" when every byte
//                   behind both texts is zero); "timeout" when one did not come
//   depth           messages waiting, queue depth, message size -> "ok <waiting> <depth> <size>"
//   quit
#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "control_task/records/RobotSharedData.h"
#include "framework/ShmemManager.h"
#include "platform/Settings.h"
#include "programs/QuenvoIPCMessage.h"

using TOLMZorv::HRI::QuenvoIPCMessage;

namespace {

bool zeroBehind(const char* text, size_t size) {
  const size_t n = strnlen(text, size);
  for (size_t i = n; i < size; ++i)
    if (text[i] != 0) return false;
  return n < size;
}

mqd_t openQueue() {
  return ::mq_open(TOLMPlatform::Settings::objectName(TOLMZorv::HRI::kQuenvoQueueName).c_str(), O_RDONLY);
}

}  // namespace

int main() {
  TOLMFramework::ShmemManager zorv(TOLMZorv::SharedData::kZorvShmBlock, TOLMZorv::SharedData::kZorvShmSize);
  TOLMFramework::ShmemManager quenvo(TOLMZorv::SharedData::kQuenvoShmBlock, TOLMZorv::SharedData::kQuenvoShmSize);
  auto* counter = reinterpret_cast<int32_t*>(quenvo.data);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "status") {
      int reporter = 0, server = 0;
      in >> reporter >> server;
      __atomic_store_n(zorv.data + TOLMZorv::HRI::kQuenvoReporterStateOffset, static_cast<uint8_t>(reporter),
                       __ATOMIC_RELAXED);
      __atomic_store_n(zorv.data + TOLMZorv::HRI::kQuenvoServerStateOffset, static_cast<uint8_t>(server),
                       __ATOMIC_RELAXED);
      std::cout << "ok" << std::endl;
    } else if (command == "count") {
      const int32_t next = __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
      std::cout << "ok " << next << std::endl;
    } else if (command == "read") {
      int count = 0, ms = 0;
      in >> count >> ms;
      mqd_t queue = openQueue();
      for (int i = 0; i < count; ++i) {
        char buffer[2048];
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += (ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
          deadline.tv_sec += 1;
          deadline.tv_nsec -= 1000000000L;
        }
        const ssize_t size =
            queue == static_cast<mqd_t>(-1) ? -1 : ::mq_timedreceive(queue, buffer, sizeof buffer, nullptr, &deadline);
        if (size < 0) {
          std::cout << "timeout" << std::endl;
          continue;
        }
        QuenvoIPCMessage message;
        std::memcpy(&message, buffer, sizeof message);
        const bool pad =
            zeroBehind(message.msgName, sizeof message.msgName) && zeroBehind(message.mData, sizeof message.mData);
        std::cout << "msg " << message.msgType << " " << message.dataLen << " " << size << " "
                  << (pad ? "zero" : "dirty") << " "
                  << std::string(message.msgName, strnlen(message.msgName, sizeof message.msgName)) << "|"
                  << std::string(message.mData, strnlen(message.mData, sizeof message.mData)) << std::endl;
      }
      if (queue != static_cast<mqd_t>(-1)) ::mq_close(queue);
      std::cout << "ok" << std::endl;
    } else if (command == "depth") {
      mqd_t queue = openQueue();
      mq_attr attr{};
      if (queue == static_cast<mqd_t>(-1) || ::mq_getattr(queue, &attr) != 0) {
        std::cout << "ok -1 -1 -1" << std::endl;
      } else {
        std::cout << "ok " << attr.mq_curmsgs << " " << attr.mq_maxmsg << " " << attr.mq_msgsize << std::endl;
      }
      if (queue != static_cast<mqd_t>(-1)) ::mq_close(queue);
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  return 0;
}
