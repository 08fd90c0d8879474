// GCC 12 warns inside <regex> under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <Poco/Timestamp.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/BufferedLogger.h"
#include "framework/Logger.h"
#include "framework/RTLogger.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

using namespace TOLMZorv::Utils;

namespace {
// A last line still lacking its newline counts as a line, while a closing newline adds no empty
// entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// For results that writer threads deliver at no fixed time. The condition is tried at least once
// and then about every 5 ms, so it must bear being repeated.
bool eventually(const std::function<bool()>& condition, int seconds = 15) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string file(const std::string& name) { return ZorvTesting::homeDir() + "/" + name; }

const std::regex kDate(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{6})");
}  // namespace

TEST(LoggerTest, LineFormats) {
  auto text = std::make_shared<std::ostringstream>();
  Logger logger("X", text);
  logger.doLogging("hello");
  // The flag is read for each line, so it can be changed between two calls.
  logger.datePrefix = false;
  logger.doLogging("hello");
  auto l = lines(text->str());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] X: hello)")))
      << l[0];
  EXPECT_EQ(l[1], "X: hello");

  auto csvText = std::make_shared<std::ostringstream>();
  CSVLogger csv("N", ';', csvText);
  // The two clock readings enclose the call, so the stamp in the line must lie between them.
  const long long before = Poco::Timestamp().epochMicroseconds();
  csv.doLogging("msg");
  // This drops only the date column; the microseconds stay and become the first column.
  csv.datePrefix = false;
  csv.doLogging("m2");
  const long long after = Poco::Timestamp().epochMicroseconds();
  l = lines(csvText->str());
  ASSERT_EQ(l.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l[0], m, std::regex(R"((\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{6});(\d+);N;msg)")))
      << l[0];
  // The comparison below adds 1000000 and cuts the leading 1 to keep the zeros: 42 becomes 1000042
  // and then "000042", like the six digits after the seconds in the date.
  const long long micros = std::stoll(m[2]);
  EXPECT_GE(micros, before);
  EXPECT_LE(micros, after);
  // The date and the microseconds are the same instant.
  EXPECT_EQ(m[1].str().substr(20, 6), std::to_string(micros % 1000000 + 1000000).substr(1));
  ASSERT_TRUE(std::regex_match(l[1], m, std::regex(R"((\d+);N;m2)"))) << l[1];
}

TEST(LoggerTest, PrintfFormatsOnlyWhileEnabledAndCutsLongMessages) {
  auto text = std::make_shared<std::ostringstream>();
  Logger logger("P", text);
  logger.datePrefix = false;
  logger.printf("%d-%s", 7, "seven");
  logger.printf("plain");
  // enabled holds back printf alone; doLogging writes regardless.
  logger.enabled = false;
  logger.printf("hidden %d", 1);
  logger.doLogging("still");
  logger.enabled = true;
  const std::string longArg(10000, 'a');
  logger.printf("%s", longArg.c_str());
  auto l = lines(text->str());
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "P: 7-seven");
  EXPECT_EQ(l[1], "P: plain");
  EXPECT_EQ(l[2], "P: still");
  // Of the 10000 characters 8193 remain. The name and its separator do not count toward that
  // limit.
  EXPECT_EQ(l[3], "P: " + std::string(2 + 8191, 'a'));
}

TEST(LoggerTest, OwnedFilesAreEmptiedOnOpenAndClosedWithTheLogger) {
  const std::string path = file("plain.log");
  ZorvTesting::writeFile(path, "old content\n");
  {
    Logger logger("F", path);
    EXPECT_EQ(logger.path, path);
    logger.datePrefix = false;
    logger.doLogging("one");
    EXPECT_EQ(ZorvTesting::readFile(path), "F: one\n");  // written and flushed at once
  }
  EXPECT_EQ(ZorvTesting::readFile(path), "F: one\n");
  // A shared string stream is emptied when its logger goes; standard output is left alone.
  auto text = std::make_shared<std::ostringstream>();
  {
    // Because the text is lost with the logger, a test that logs to a string stream must read it
    // while the logger is alive.
    Logger logger("S", text);
    logger.doLogging("x");
  }
  EXPECT_EQ(text->str(), "");
  ::testing::internal::CaptureStderr();
  {
    // The directory does not exist. The failed open is reported on standard error, and logging
    // afterwards must neither throw nor crash.
    Logger broken("B", file("no/such/dir/x.log"));
    broken.doLogging("lost");
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot open"), std::string::npos);
  ::testing::internal::CaptureStdout();
  {
    Logger console("C");
    console.datePrefix = false;
    console.doLogging("to stdout");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "C: to stdout\n");
}

TEST(BufferedLoggerTest, ThousandLinesWaitTheNextIsDropped) {
  auto text = std::make_shared<std::ostringstream>();
  // false means no writer thread, so lines stay queued until flush() and the number waiting is
  // exact.
  BufferedLogger logger("Q", text, false);
  logger.datePrefix = false;
  for (int i = 1; i <= 1001; ++i) logger.doLogging(std::to_string(i));
  EXPECT_EQ(text->str(), "");
  logger.flush();
  const auto l = lines(text->str());
  // A full queue refuses the newest line: 1 to 1000 are kept and 1001 is lost.
  ASSERT_EQ(l.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(l[i], "Q: " + std::to_string(i + 1));
}

TEST(BufferedLoggerTest, WriterThreadWritesAndFlushesOnSchedule) {
  const std::string path = file("buffered.log");
  BufferedLogger logger("W", path, true);
  logger.doLogging("single");
  // One line waits in the stream's buffer until the periodic flush (about 2 s).
  EXPECT_TRUE(eventually([&] { return ZorvTesting::readFile(path).find("W: single") != std::string::npos; }));
  for (int i = 0; i < 15; ++i) logger.doLogging("burst " + std::to_string(i));
  // The single line and the 15 of the burst make 16, which puts "burst 14" at index 15.
  EXPECT_TRUE(eventually([&] { return lines(ZorvTesting::readFile(path)).size() == 16; }));
  const auto l = lines(ZorvTesting::readFile(path));
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] W: single)")));
  EXPECT_NE(l[15].find("W: burst 14"), std::string::npos);
}

TEST(BufferedLoggerTest, ManyProducersLoseNothingBelowTheLimit) {
  auto text = std::make_shared<std::ostringstream>();
  auto logger = std::make_unique<CSVBufferedLogger>("M", ',', text, true);
  logger->datePrefix = false;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      // 4 * 200 = 800 lines stay below the limit of 1000 even if the writer thread gets no turn,
      // so none may be missing.
      for (int i = 0; i < 200; ++i) logger->doLogging(std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& p : producers) p.join();
  // stop() has to write out what is still queued, as nothing else flushes before the text is read.
  logger->stop();
  const auto l = lines(text->str());
  ASSERT_EQ(l.size(), 800u);
  // Lines of different producers may mix, but the numbers of each one must rise from 0 without a
  // gap.
  std::vector<int> next(4, 0);
  for (const auto& line : l) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\d+,M,(\d)-(\d+))"))) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each producer's lines in its order
  }
}

TEST(RTLoggerTest, ItemsCarryTheFixedOffsetAndAreCut) {
  const std::string path = file("rt.log");
  // Without a writer thread the items reach the file with the flush() below.
  auto logger = std::make_unique<RTLogger>("RT", path, false);
  // logAt takes a time in microseconds, to which the logger adds 32400000000, that is nine hours:
  // 0 becomes 32400000000 and 5 becomes 32400000005.
  logger->logAt(0, "zero");
  const std::string longText(9000, 'b');
  logger->logAt(5, longText.c_str());
  logger->printf("value %d", 42);
  logger->enabled = false;
  logger->printf("hidden");
  logger->flush();
  const auto l = lines(ZorvTesting::readFile(path));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "32400000000\tRT\tzero");
  // The text of 9000 characters is cut to 8191; the stamp and the name are not counted.
  EXPECT_EQ(l[1], "32400000005\tRT\t" + std::string(8191, 'b'));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l[2], m, std::regex(R"((\d+)\tRT\tvalue 42)")));
  // printf stamps the current time. With the offset taken off again, it must lie within a minute
  // of the clock now.
  const long long stamped = std::stoll(m[1]) - RTLogger::kTimeOffsetMicros;
  EXPECT_LE(std::llabs(stamped - static_cast<long long>(Poco::Timestamp().epochMicroseconds())), 60000000LL);
}

TEST(RTLoggerTest, RealTimeCallersOnSeveralThreads) {
  const std::string path = file("rt-threads.log");
  auto logger = std::make_unique<RTLogger>("T", path, true);
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      // The buffer is overwritten for the next line, so doLogging must have copied the text before
      // it returns.
      char text[32];
      for (int i = 0; i < 300; ++i) {
        std::snprintf(text, sizeof(text), "%d:%d", t, i);
        logger->doLogging(text);
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_TRUE(eventually([&] { return lines(ZorvTesting::readFile(path)).size() == 900; }));
  // All lines are in the file by now; reading it again after the logger is gone shows that closing
  // neither adds nor loses any.
  logger.reset();
  const auto l = lines(ZorvTesting::readFile(path));
  ASSERT_EQ(l.size(), 900u);
  std::vector<int> next(3, 0);
  for (const auto& line : l) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\d+\tT\t(\d):(\d+))"))) << line;
    EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++);
  }
}

TEST(RTLoggerTest, DiagnosticThreadLogsItsFourPhases) {
  const std::string dir = ZorvTesting::homeDir() + "/release/TasksDeployment/TestLog";
  // Writing a placeholder makes the directory exist, without which the log file could not be
  // opened.
  ZorvTesting::writeFile(dir + "/.keep", "");
  ::testing::internal::CaptureStdout();
  {
    // The object is destroyed at the end of this block, so the message about stopping is printed
    // before the captured output is read.
    RtThreadTest test;
    test.start();
    // At least 2008 lines are awaited here; the exact number is checked once the thread has ended
    // and no more can follow.
    EXPECT_TRUE(eventually([&] { return lines(ZorvTesting::readFile(dir + "/RtThreadTest.txt")).size() >= 2008; }));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Starting Thread's Policy="), std::string::npos) << out;
  EXPECT_NE(out.find("Stopping Thread's Policy="), std::string::npos) << out;
  const auto l = lines(ZorvTesting::readFile(dir + "/RtThreadTest.txt"));
  ASSERT_EQ(l.size(), 2008u);
  // Takes what follows the last tab, so the text itself must not contain one. A line that ends
  // with the tab gives "".
  auto textOf = [](const std::string& line) { return line.substr(line.rfind('\t') + 1); };
  // 2008 lines are four phases of 502: a heading, 500 lines and an empty one. The phases start at
  // 0, 502, 1004 and 1506, so index 1505 closes the third.
  EXPECT_EQ(textOf(l[0]), "Test for Thread::sleep(1)");
  EXPECT_EQ(textOf(l[1]), "Test Run...!");
  EXPECT_EQ(textOf(l[501]), "");
  EXPECT_EQ(textOf(l[502]), "Test for Thread::yield()");
  EXPECT_EQ(textOf(l[1505]), "");
  EXPECT_EQ(textOf(l[1506]), "Test for no sleep");
  EXPECT_EQ(textOf(l[2007]), "");
  EXPECT_NE(l[0].find("\tRtThreadTest\t"), std::string::npos);
}
