// The smart IO image and the user configuration used from several threads at
// once, as the real-time cycle, programs, the pendant and the DI/DO mapping
// thread use them (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigDocument.h"
#include "io_tools/UserConfigManager.h"
#include "io_tools/tests/CycleIoExchange.h"
#include "platform/testing/TestEnvironment.h"

using TOLMZorv::HRI::DIConfigInfo;
using TOLMZorv::HRI::DOConfigInfo;
using TOLMZorv::HRI::SmartIOManager;
using TOLMZorv::HRI::UserConfigManager;
namespace Doc = TOLMZorv::HRI::UserConfigDocument;

TEST(IoToolsConcurrency, TheCycleAndOtherThreadsShareTheImageWithoutALock) {
  shmem* handle = shmem_create_or_open("zorvSHM", 0x1000000);
  ASSERT_NE(handle, nullptr);
  auto shm = std::make_unique<TOLMFramework::ShmemManager>(handle);
  SmartIOManager* io = SmartIOManager::getInstance();
  io->setShmemManager(shm.get());

  // The cycle alternates two input patterns and copies outputs out; a program
  // thread toggles outputs and reads inputs; the pendant sets end-tool outputs.
  constexpr int kCycles = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> badInputs{0}, badEndTool{0};
  std::thread cycle([&] {
    ZorvTesting::IoModuleInputs in;
    ZorvTesting::IoModuleOutputs out;
    for (int i = 0; i < kCycles; ++i) {
      in.di0to7 = (i & 1) ? 0xFF : 0x00;
      in.di8to15 = in.di0to7;
      in.ai[0] = (i & 1) ? 1000 : 2000;
      ZorvTesting::cycleIoExchange(*io, in, out);
      // End-tool output 2 never comes on and outputs 0 and 1 are never seen on
      // together, whatever the pendant does meanwhile.
      if ((out.endTool & 0x04) || (out.endTool & 0x03) == 0x03) ++badEndTool;
    }
    done = true;
  });
  std::thread program([&] {
    int n = 0;
    while (!done.load()) {
      io->setSmartDO(n % 20, (n & 1) != 0);
      const uint16_t ai = io->getSmartAI(0);
      if (ai != 0 && ai != 1000 && ai != 2000) ++badInputs;  // a word is never torn
      ++n;
    }
  });
  std::thread pendant([&] {
    int n = 0;
    while (!done.load()) io->setEndToolDO(n++ % 2, true);
  });
  std::thread tool([&] {
    int n = 0;
    while (!done.load()) io->setEndToolDO(1 - n++ % 2, true);
  });
  cycle.join();
  program.join();
  pendant.join();
  tool.join();
  EXPECT_EQ(badInputs.load(), 0);
  EXPECT_EQ(badEndTool.load(), 0);

  io->setShmemManager(nullptr);
  shm.reset();
  shmem_close(handle);
}

TEST(IoToolsConcurrency, ReadersAlwaysSeeADocumentAndListsThatAgree) {
  UserConfigManager* mgr = UserConfigManager::getInstance();
  // Two whole configurations of different shapes: (2 DI, 1 DO) and (5 DI, 3 DO).
  auto config = [](int di, int dout) {
    Json::Value c(Json::objectValue);
    c["onStart"]["autoServoOn"] = di == 2;
    for (int i = 0; i < di; ++i) {
      Json::Value e;
      e["mapId"] = 10 + i;
      e["diList"][0]["idx"] = i;
      e["diList"][0]["value"] = 1;
      c["diConfig"].append(e);
    }
    for (int i = 0; i < dout; ++i) {
      Json::Value e;
      e["mapId"] = 80 + i;
      e["trueDoList"][0]["idx"] = i;
      e["trueDoList"][0]["value"] = 1;
      c["doConfig"].append(e);
    }
    return c;
  };
  const Json::Value a = config(2, 1), b = config(5, 3);

  testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, disagree{0}, reads{0};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      mgr->setJsonConfig(i % 2 ? b : a);
      if (i % 50 == 0) mgr->setOnStartConfigProgIdx(i % 10);
    }
  });
  std::thread saver([&] {
    for (int i = 0; i < 20; ++i) mgr->saveConfig();
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        if (r == 0) {
          // The mapping handler's reload: both lists in one step.
          std::vector<DIConfigInfo> di;
          std::vector<DOConfigInfo> dout;
          mgr->copyConfigLists(di, dout);
          if (!((di.size() == 2 && dout.size() == 1) || (di.size() == 5 && dout.size() == 3) ||
                (di.empty() && dout.empty())))
            ++mixed;
        } else if (r == 1) {
          // A reader of the document itself, under the lock.
          std::lock_guard<std::recursive_mutex> lock(mgr->configMutex);
          if (mgr->userConfig["diConfig"].size() != mgr->diConfigList.size() ||
              mgr->userConfig["doConfig"].size() != mgr->doConfigList.size())
            ++disagree;
        } else {
          const Json::Value doc = mgr->getUserConfig();
          const Json::ArrayIndex n = doc["diConfig"].size();
          if (n != 0 && doc["doConfig"].size() != (n == 2 ? 1u : 3u)) ++mixed;
        }
        ++reads;
      }
    });
  }
  writer.join();
  saver.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(mgr->saveConfig());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(disagree.load(), 0);
  EXPECT_GT(reads.load(), 0);

  // The last save holds the final document, and no temporary file is left.
  Json::Value saved;
  ASSERT_TRUE(Doc::parse(ZorvTesting::readFile(mgr->configFilePath), saved));
  EXPECT_EQ(saved, mgr->getUserConfig());
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(mgr->configFilePath).parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}
