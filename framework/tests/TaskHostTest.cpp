// The host program loads the recorder plug-in by class name and drives it.
#include <Poco/ClassLoader.h>
#include <Poco/Exception.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/AbstractTask.h"
#include "framework/shmem.h"
#include "platform/testing/ElfExports.h"
#include "platform/testing/TestEnvironment.h"

TEST(TaskHost, DrivesAPluginThroughItsSlotsInOrder) {
  const std::string log = ZorvTesting::homeDir() + "/recorder.log";
  const std::string out = ZorvTesting::homeDir() + "/host.out";
  setenv("ZORV_RECORDER_LOG", log.c_str(), 1);
  setenv("ZORV_RECORDER_PERIODS", "5", 1);
  // The task stops itself after its periods: the host says so (exit status 3).
  ASSERT_EQ(ZorvTesting::runProgram(ZORV_HOST, {std::string(RECORDER_PLUGIN) + ":ZorvRecorderTask@500"}, out), 3)
      << ZorvTesting::readFile(out);
  EXPECT_EQ(ZorvTesting::readFile(log),
            "construct\nstart\nconfigure rate=500\nexecute\ncleanup executed=5\nhost cycle=5 worst>=exec\ndestroy\n");
  const std::string printed = ZorvTesting::readFile(out);
  EXPECT_NE(printed.find("Recorder task: Binding \"recorderBlock\" success!\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Recorder: Deallocation success!\n"), std::string::npos) << printed;

  // The block the task bound outlives the task and the host.
  shmem* block = shmem_create_or_open("recorderBlock", 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(shmem_was_created(block), 0);
  EXPECT_EQ(static_cast<unsigned char*>(shmem_ptr(block))[0], 0x5A);

  // The host's statistics in its own block: read by the recorder above while
  // the host ran, the block going with the host.
  ZorvTesting::removePrefixedObjects();
}

TEST(TaskHost, UnknownClassOrLibraryIsReportedNotRun) {
  const std::string out = ZorvTesting::homeDir() + "/host2.out";
  unsetenv("ZORV_RECORDER_LOG");
  // Nothing runs: the host says so and fails.
  EXPECT_EQ(ZorvTesting::runProgram(ZORV_HOST,
                                    {std::string(RECORDER_PLUGIN) + ":NoSuchTask@100", "/nonexistent/libX.so:X"}, out),
            1);
  const std::string printed = ZorvTesting::readFile(out);
  EXPECT_NE(printed.find("has no task class \"NoSuchTask\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("cannot load /nonexistent/libX.so"), std::string::npos) << printed;
  EXPECT_NE(printed.find("no task to run"), std::string::npos) << printed;
  ZorvTesting::removePrefixedObjects();
}

// Help names the rates, the library path, the task classes and the
// defaults; a wrong argument says what is wrong and fails with 2.
TEST(TaskHost, HelpExplainsAndWrongArgumentsAreNamed) {
  const std::string out = ZorvTesting::homeDir() + "/help.out";
  ASSERT_EQ(ZorvTesting::runProgram(ZORV_HOST, {"--help"}, out), 0);
  const std::string help = ZorvTesting::readFile(out);
  for (const char* text : {"LIBRARY:CLASS[@RATE]", "path of a plug-in library", "rate in Hz", "--periods N",
                           "0 (the default) runs", "--plugin-dir DIR", "Zorv7ControlTask", "Zorv6DOFLoggingTask",
                           "Zorv7ViskelTask", "libZorvLoggingTask.so:Zorv6DOFLoggingTask@4000"})
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;

  const struct {
    std::vector<std::string> args;
    const char* says;
  } wrong[] = {
      {{"--periods"}, "--periods needs a value"},
      {{"--periods", "ten"}, "--periods takes a whole number of periods, 0 or more, not \"ten\""},
      {{"--periods", "-3"}, "not \"-3\""},
      {{"--plugin-dir"}, "--plugin-dir needs a value"},
      {{"--fast"}, "unknown option \"--fast\""},
      {{"libZorvLoggingTask.so"}, "\"libZorvLoggingTask.so\" is not LIBRARY:CLASS[@RATE]"},
      {{"lib.so:"}, "names no task class"},
      {{"lib.so:Task@0"}, "rate \"0\" of Task is not a whole number of Hz from 1 to 100000"},
      {{"lib.so:Task@4kHz"}, "rate \"4kHz\""},
  };
  for (const auto& w : wrong) {
    EXPECT_EQ(ZorvTesting::runProgram(ZORV_HOST, w.args, out), 2) << w.says;
    const std::string printed = ZorvTesting::readFile(out);
    EXPECT_NE(printed.find(w.says), std::string::npos) << printed;
    EXPECT_NE(printed.find("Try 'zorv_host --help'."), std::string::npos) << printed;
  }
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
  // Nothing else either: no template or type-information symbol of a
  // library it links.
  EXPECT_EQ(ZorvTesting::exportedSymbols(RECORDER_PLUGIN), std::vector<std::string>{"pocoBuildManifest"});

  Poco::ClassLoader<NotATask> wrong;
  EXPECT_THROW(wrong.loadLibrary(RECORDER_PLUGIN), Poco::LibraryLoadException);
}
