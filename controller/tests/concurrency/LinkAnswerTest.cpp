// What the links' setters and getters of the TCP and the reference frame
// answer, from clients written from the wire formats: a setter answers once
// the tick has put its change in force, so that the getter right after reads
// the new value; and a getter kept waiting by a busy configuration (a
// mount-angle trial holds the configuration lock for a second and more)
// answers what is in force, never a default presented as the value.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ParkedLinks.h"

namespace {

using namespace TOLMZorv;
using namespace ParkedClientTesting;

std::string three(double x, double y, double z) {
  char text[96];
  std::snprintf(text, sizeof text, "%.6f %.6f %.6f", x, y, z);
  return text;
}

std::string three(const Json::Value& a) { return three(a[0].asDouble(), a[1].asDouble(), a[2].asDouble()); }

Json::Value pose(double x, double y, double z) {
  Json::Value p(Json::objectValue);
  for (double v : {x, y, z}) p["pos"].append(v);
  for (int i = 0; i < 3; ++i) p["rot"].append(0.0);
  return p;
}

/// A pendant call's message and result.
Json::Value pendantCall(Links& links, const char* method, const Json::Value& params = Json::Value(Json::objectValue)) {
  PendantTest::Client client;
  if (!client.connect(links.pendant->localPort())) return Json::Value();
  return client.call(method, params);
}

/// A direct-control query's first three doubles; "" when refused.
std::string dcpThree(Links& links, int32_t command, bool& ok) {
  DcpTesting::Client client(links.dcp->boundPort());
  const DcpTesting::Answer a = client.call(command, DcpTesting::Bytes(), 20.0);
  ok = a.ok && !a.error() && a.cmd() == command && a.size() == 48;
  return ok ? three(a.value<double>(0), a.value<double>(8), a.value<double>(16)) : "";
}

bool dcpSet(Links& links, int32_t command, std::initializer_list<double> values) {
  DcpTesting::Client client(links.dcp->boundPort());
  const DcpTesting::Answer a = client.call(command, DcpTesting::doubles(values), 20.0);
  return a.ok && !a.error() && a.cmd() == command;
}

struct Reservation {
  const char* name;
  /// The setter's answer (true: in force, it says) and what the getter read
  /// right after it.
  std::function<bool(Links&, std::string&)> setThenGet;
  std::string asked;
};

// With the cycle's thread held back after the request (this thread ticks
// nothing until the client has answered or 0.3 s have passed), the setter
// waits for the tick that applies its change; the getter right after it
// reads the new value.
TEST(LinkAnswers, AReservedSettingAnswersOnceTheTickHasPutItInForce) {
  const std::vector<Reservation> rows = {
      {"pendant setDefaultTCP, getDefaultTCP",
       [](Links& l, std::string& got) {
         const bool ok = pendantCall(l, "setDefaultTCP", pose(0.01, 0.02, 0.03))["message"].asString() == "Success";
         got = three(pendantCall(l, "getDefaultTCP")["pos"]);
         return ok;
       },
       three(0.01, 0.02, 0.03)},
      {"pendant setRefFrameDirect, getRefFrame",
       [](Links& l, std::string& got) {
         const bool ok = pendantCall(l, "setRefFrameDirect", pose(0.1, 0.2, 0.3))["message"].asString() == "Success";
         got = three(pendantCall(l, "getRefFrame")["tref"]["pos"]);
         return ok;
       },
       three(0.1, 0.2, 0.3)},
      {"direct control 100, 200",
       [](Links& l, std::string& got) {
         const bool ok = dcpSet(l, 100, {0.01, 0.02, 0.03, 0, 0, 0});
         bool read = false;
         got = dcpThree(l, 200, read);
         return ok && read;
       },
       three(0.01, 0.02, 0.03)},
      {"direct control 104, 202",
       [](Links& l, std::string& got) {
         const bool ok = dcpSet(l, 104, {0.1, 0.2, 0.3, 0, 0, 0});
         bool read = false;
         got = dcpThree(l, 202, read);
         return ok && read;
       },
       three(0.1, 0.2, 0.3)},
  };
  const Vector6d q0 = startPose();
  for (const Reservation& row : rows) {
    SCOPED_TRACE(row.name);
    Links links(q0);
    links.run.parking.armed = false;
    ZorvController& c = links.c;
    std::atomic<bool> done{false};
    bool ok = false;
    std::string got;
    std::thread client([&] {
      ok = row.setThenGet(links, got);
      done = true;
    });
    EXPECT_TRUE(within(10.0, [&] { return c.configStatus.load() == 2 || done.load(); })) << "nothing requested";
    const bool early = within(0.3, [&] { return done.load(); });
    long periods = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < giveUp) {
      links.run.loop.tick();
      if (++periods % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.join();
    std::printf("[ answers ] %s: answered %s %s; the getter right after read %s (asked %s)\n", row.name,
                ok ? "in force" : "refused", early ? "before the cycle ticked" : "once the cycle ticked", got.c_str(),
                row.asked.c_str());
    EXPECT_FALSE(early) << "answered before the tick that applies it";
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, row.asked);
  }
}

// A change the cycle does not apply in time (it stays late) is withdrawn:
// the setter refuses saying why, the getter reads what stays in force, and
// nothing is left reserved for a later tick to put in force unasked.
TEST(LinkAnswers, AReservedSettingTheCycleDoesNotApplyIsRefusedAndWithdrawn) {
  Links links(startPose());
  links.run.parking.armed = false;
  ZorvController& c = links.c;
  c.configWaitTimeout = 0.2;
  const Json::Value r = pendantCall(links, "setDefaultTCP", pose(0.01, 0.02, 0.03));
  std::printf("[ answers ] pendant setDefaultTCP, the cycle late: %s %s\n", r["message"].asString().c_str(),
              r["reason"].asString().c_str());
  EXPECT_EQ(r["message"].asString(), "setDefaultTCP failed.");
  EXPECT_NE(r["reason"].asString().find("did not take it"), std::string::npos) << r.toStyledString();
  EXPECT_EQ(three(pendantCall(links, "getDefaultTCP")["pos"]), three(0, 0, 0));
  links.run.loop.run(0.01);
  EXPECT_EQ(three(pendantCall(links, "getDefaultTCP")["pos"]), three(0, 0, 0)) << "put in force later, unasked";
  EXPECT_EQ(c.configStatus.load(), 0);
}

// The configuration lock held (as a mount-angle trial holds it): the getters
// answer at once, with what is in force.
TEST(LinkAnswers, AGetterBehindABusyConfigurationAnswersWhatIsInForce) {
  Links links(startPose());
  links.run.parking.armed = false;
  ZorvController& c = links.c;
  const double tcp[6] = {0.01, 0.02, 0.03, 0, 0, 0};
  const double frame[6] = {0.1, 0.2, 0.3, 0, 0, 0};
  ASSERT_TRUE(c.reserveSetDefaultTCP(tcp, true));
  ASSERT_TRUE(c.reserveSetReferenceFrame(1, nullptr, frame));
  c.applyConfiguration(false);
  links.run.loop.run(0.01);
  ASSERT_EQ(c.configStatus.load(), 0);
  // A getter that cannot have the lock gives up after this long.
  c.configWaitTimeout = 0.2;
  const struct {
    const char* name;
    std::function<std::string(bool&)> get;
    std::string inForce;
  } rows[] = {
      {"pendant getDefaultTCP",
       [&](bool& ok) {
         const Json::Value r = pendantCall(links, "getDefaultTCP");
         ok = r["message"].asString() == "Success";
         return three(r["pos"]);
       },
       three(0.01, 0.02, 0.03)},
      {"pendant getRefFrame",
       [&](bool& ok) {
         const Json::Value r = pendantCall(links, "getRefFrame");
         ok = r["message"].asString() == "Success";
         return three(r["tref"]["pos"]);
       },
       three(0.1, 0.2, 0.3)},
      {"direct control 200", [&](bool& ok) { return dcpThree(links, 200, ok); }, three(0.01, 0.02, 0.03)},
      {"direct control 202", [&](bool& ok) { return dcpThree(links, 202, ok); }, three(0.1, 0.2, 0.3)},
  };
  std::lock_guard<std::mutex> busy(c.configMutex);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    const std::string got = row.get(ok);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ answers ] %s behind a busy configuration: %s with %s after %.3f s (in force %s)\n", row.name,
                ok ? "answered" : "refused", got.c_str(), took, row.inForce.c_str());
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, row.inForce);
  }
}

}  // namespace
