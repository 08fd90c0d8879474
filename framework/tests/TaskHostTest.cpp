// The host program loads the recorder plug-in by class name and drives it.
#include <Poco/ClassLoader.h>
#include <Poco/Exception.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/AbstractTask.h"
#include "framework/SystemSharedData.h"
#include "framework/shmem.h"
#include "platform/testing/TestEnvironment.h"

TEST(TaskHost, DrivesAPluginThroughItsSlotsInOrder) {
  const std::string log = ZorvTesting::homeDir() + "/recorder.log";
  const std::string out = ZorvTesting::homeDir() + "/host.out";
  setenv("ZORV_RECORDER_LOG", log.c_str(), 1);
  setenv("ZORV_RECORDER_PERIODS", "5", 1);
  ASSERT_EQ(ZorvTesting::runProgram(ZORV_HOST, {std::string(RECORDER_PLUGIN) + ":ZorvRecorderTask@500"}, out), 0)
      << ZorvTesting::readFile(out);
  EXPECT_EQ(ZorvTesting::readFile(log),
            "construct\nconfigure rate=500\nstart\nexecute\ncleanup executed=5\ndestroy\n");
  const std::string printed = ZorvTesting::readFile(out);
  EXPECT_NE(printed.find("Recorder task: Binding \"recorderBlock\" success!\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Recorder: Deallocation success!\n"), std::string::npos) << printed;

  // The block the task bound outlives the task and the host.
  shmem* block = shmem_create_or_open("recorderBlock", 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(shmem_was_created(block), 0);
  EXPECT_EQ(static_cast<unsigned char*>(shmem_ptr(block))[0], 0x5A);

  // The host keeps its statistics in its own block.
  shmem* sys = shmem_create_or_open(TOLMFramework::kSystemDataBlock, TOLMFramework::kSystemDataSize);
  ASSERT_NE(sys, nullptr);
  auto* stats = static_cast<TOLMFramework::SystemSharedData*>(shmem_ptr(sys));
  EXPECT_EQ(stats->cycle, 5u);
  EXPECT_GE(stats->worst, stats->tasksExec);
  ZorvTesting::removePrefixedObjects();
}

TEST(TaskHost, UnknownClassOrLibraryIsReportedNotRun) {
  const std::string out = ZorvTesting::homeDir() + "/host2.out";
  unsetenv("ZORV_RECORDER_LOG");
  EXPECT_EQ(ZorvTesting::runProgram(ZORV_HOST,
                                    {std::string(RECORDER_PLUGIN) + ":NoSuchTask@100", "/nonexistent/libX.so:X"},
                                    out),
            0);
  const std::string printed = ZorvTesting::readFile(out);
  EXPECT_NE(printed.find("has no task class \"NoSuchTask\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("cannot load /nonexistent/libX.so"), std::string::npos) << printed;
  EXPECT_NE(printed.find("no task to run"), std::string::npos) << printed;
  ZorvTesting::removePrefixedObjects();
}

namespace {
struct NotATask {
  virtual ~NotATask() = default;
};
}  // namespace

TEST(TaskPlugin, ExportsOnlyTheManifestAndServesOnlyTaskManifests) {
  void* lib = dlopen(RECORDER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "pocoBuildManifest"), nullptr);
  // Framework symbols stay inside the plug-in: each plug-in has its own copy.
  EXPECT_EQ(dlsym(lib, "shmem_create_or_open"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN13TOLMFramework12AbstractTask5startEv"), nullptr);
  dlclose(lib);

  Poco::ClassLoader<NotATask> wrong;
  EXPECT_THROW(wrong.loadLibrary(RECORDER_PLUGIN), Poco::LibraryLoadException);
}
