// The pendant link's framing and JSON-RPC dispatch, over TCP on the loopback
// interface with a client that knows only the wire format.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "PendantClient.h"
#include "PendantRig.h"
#include "platform/testing/TcpState.h"

using namespace PendantTest;

namespace {

std::string len32(uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return s;
}

std::string call(const std::string& method, int id, const std::string& params = "{}") {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params + ",\"id\":" + std::to_string(id) +
         "}";
}

// The connection answers a good request (on a new connection when the old one
// was closed).
void expectServerAnswers(ServerRig& rig, Client& client, int id) {
  if (!client.connected()) {
    ASSERT_TRUE(client.connect(rig.port));
  }
  ASSERT_TRUE(client.sendRequest(call("getSystemInfo", id)));
  Json::Value answer;
  ASSERT_TRUE(client.readAnswer(answer)) << "no answer to the good request " << id;
  EXPECT_EQ(answer["id"].asInt(), id);
  EXPECT_EQ(answer["result"]["message"].asString(), "Success");
}

}  // namespace

TEST(PendantTransport, AnswersEveryRequestFrameInAnAnswerFrame) {
  ServerRig rig;
  Client client;
  ASSERT_TRUE(client.connect(rig.port));
  ASSERT_TRUE(client.sendRequest(call("getSystemInfo", 41)));
  Frame f;
  ASSERT_TRUE(client.readFrame(f));
  EXPECT_EQ(f.start, 0x04);
  EXPECT_EQ(f.end, 0x05);
  Json::Value answer;
  ASSERT_TRUE(Json::Reader().parse(f.text, answer));
  EXPECT_EQ(answer["jsonrpc"].asString(), "2.0");
  EXPECT_EQ(answer["id"].asInt(), 41);
  EXPECT_EQ(answer["result"]["method"].asString(), "getSystemInfo");

  // Several requests in one packet, and a header dribbled a byte at a time
  // (TCP may split anything): each is answered, in order.
  ASSERT_TRUE(client.sendRaw(Client::request(call("getSystemInfo", 1)) + Client::request(call("getSystemInfo", 2))));
  ASSERT_TRUE(client.dribble(Client::request(call("getSystemInfo", 3)).substr(0, 9)));
  ASSERT_TRUE(client.sendRaw(Client::request(call("getSystemInfo", 3)).substr(9)));
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(client.readAnswer(answer));
    EXPECT_EQ(answer["id"].asInt(), id);
  }
}

// Requests the JSON-RPC layer refuses or that make a procedure throw: each
// gets its error answer on the same connection, which stays open.
TEST(PendantTransport, RefusedRequestsGetErrorAnswers) {
  ServerRig rig;
  Client client;
  ASSERT_TRUE(client.connect(rig.port));
  struct Row {
    const char* what;
    std::string text;
    int code;
    bool idKept;
  };
  const std::vector<Row> rows = {
      {"empty text", "", -32700, false},
      {"not JSON", "{\"jsonrpc\":\"2.0\",\"method\":", -32700, false},
      {"empty object", "{}", -32600, false},
      {"not 2.0", "{\"jsonrpc\":\"1.0\",\"method\":\"getSystemInfo\",\"params\":{},\"id\":5}", -32600, true},
      {"unknown method", call("getMotorSpeed", 6), -32601, true},
      {"unregistered member", call("getTCP", 7), -32601, true},
      {"unregistered member", call("setVisionCalibration", 8), -32601, true},
      {"unregistered member", call("getCompTCP", 8), -32601, true},
      {"unregistered member", call("startVisionRecogTest", 8), -32601, true},
      {"unregistered member", call("startVisionMoveTest", 8), -32601, true},
      {"unregistered member", call("startVisionArrayMoveTest", 8), -32601, true},
      {"missing parameter", call("setServoOnOff", 9, "{\"jointIdx\":1}"), -32602, true},
      {"mistyped parameter", call("setServoOnOff", 10, "{\"jointIdx\":1,\"state\":\"1\"}"), -32602, true},
      {"mistyped parameter", call("setBrakeOnOff", 11, "{\"jointIdx\":[1],\"state\":0}"), -32602, true},
      // Valid JSON integers that no procedure can take: the procedure's
      // conversion throws, and the error keeps the id.
      {"integer beyond 32 bits", call("setServoOnOff", 12, "{\"jointIdx\":5000000000,\"state\":1}"), -32602, true},
      {"notification", "{\"jsonrpc\":\"2.0\",\"method\":\"getSystemInfo\",\"params\":{}}", -32604, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(client.sendRequest(row.text));
    Json::Value answer;
    ASSERT_TRUE(client.readAnswer(answer));
    EXPECT_EQ(answer["error"]["code"].asInt(), row.code) << answer.toStyledString();
    if (row.idKept)
      EXPECT_FALSE(answer["id"].isNull());
    else
      EXPECT_TRUE(answer["id"].isNull());
    expectServerAnswers(rig, client, 100);
  }
  // No servo changed on the way.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(rig.controller().robot.servo[j], 1);
}

// Framing errors: what the pendant sees, whether the connection stays, and
// that the next good request is answered.
TEST(PendantTransport, FramingErrorsRecover) {
  ServerRig rig;
  const std::string good = Client::request(call("getSystemInfo", 2));
  struct Row {
    const char* what;
    std::string bytes;
    bool closes;
    int answered;  ///< id of the first answer expected, 0 none before the probe
  };
  const std::vector<Row> rows = {
      {"zero byte in a body", Client::request(call("getSystemInfo", 3) + std::string("\0garbage", 8)), false, 3},
      {"answer frame from the pendant", Client::frame(0x04, call("getSystemInfo", 4), 0x05), false, 0},
      // A bad start byte: the bytes up to the next 0x03 (the bad frame's end)
      // are skipped, the next frame is read normally.
      {"start byte 0x01", Client::frame(0x01, call("getSystemInfo", 5), 0x03), false, 0},
      // A bad end byte: the search for the next end byte runs through the
      // following frame, which is lost with it; the one after is answered.
      {"end byte 0x05 after 0x02", Client::frame(0x02, call("getSystemInfo", 6), 0x05) + good, false, 0},
      {"length 67,108,863", std::string("\x02", 1) + len32(67108863), true, 0},
      {"length with the top bit set", std::string("\x02", 1) + len32(0x80000010u), true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Client client;
    ASSERT_TRUE(client.connect(rig.port));
    ASSERT_TRUE(client.sendRaw(row.bytes));
    if (row.closes) {
      EXPECT_TRUE(client.waitForClose());
      client.close();
    } else {
      Json::Value answer;
      if (row.answered) {
        ASSERT_TRUE(client.readAnswer(answer));
        EXPECT_EQ(answer["id"].asInt(), row.answered);
      }
    }
    expectServerAnswers(rig, client, 200);
    EXPECT_TRUE(client.silentFor(0.05)) << "exactly one answer to the probe";
  }
}

// A peer that leaves in the middle of a frame: the server goes back to
// listening and serves the next pendant.
TEST(PendantTransport, PeerLeavingMidFrameFreesTheServer) {
  ServerRig rig;
  const std::string frame = Client::request(call("getSystemInfo", 1));
  for (size_t cut : {size_t(3), size_t(5), size_t(20), frame.size() - 1}) {
    for (bool abrupt : {false, true}) {
      SCOPED_TRACE(std::to_string(cut) + (abrupt ? " reset" : " closed"));
      Client client;
      ASSERT_TRUE(client.connect(rig.port));
      ASSERT_TRUE(client.sendRaw(frame.substr(0, cut)));
      if (abrupt)
        client.abort();
      else
        client.close();
      Client next;
      expectServerAnswers(rig, next, 300);
    }
  }
}

TEST(PendantTransport, LargestFrameIsReadAndOneLargerClosesTheConnection) {
  ServerRig rig;
  Client client;
  ASSERT_TRUE(client.connect(rig.port));
  // 67,108,862 bytes of text: a request padded with blanks.
  std::string text = call("getSystemInfo", 77);
  text.resize(67108862, ' ');
  ASSERT_TRUE(client.sendRequest(text));
  Json::Value answer;
  ASSERT_TRUE(client.readAnswer(answer, 60.0));
  EXPECT_EQ(answer["id"].asInt(), 77);
  EXPECT_EQ(answer["result"]["method"].asString(), "getSystemInfo");
  text.clear();
  text.shrink_to_fit();
  ASSERT_TRUE(client.sendRaw(std::string("\x02", 1) + len32(67108863)));
  EXPECT_TRUE(client.waitForClose());
}

// A request is bounded by what it costs to parse, not only by the frame: up
// to 200,016 JSON values (a program at the builders' 200,000 in a call's
// envelope), 100 levels of nesting and strings and numbers of 4,096 bytes
// are answered; beyond any of them the request gets -32600 with its id,
// unparsed, and the connection goes on. Keys are no values, but strings
// whose length counts; strings and comments hide no brackets. Without the
// bounds, 16 MiB of "0," took 18 s and 800 MB (kept) before the answer came,
// and a single string filling the largest frame 3 s and 400 MB at its peak.
TEST(PendantTransport, RequestsBeyondTheValueNestingAndTextBoundsAreRefusedUnparsed) {
  constexpr int kMaxValues = 200016;
  constexpr int kMaxDepth = 100;
  constexpr int kMaxText = 4096;
  ServerRig rig;
  Client client;
  ASSERT_TRUE(client.connect(rig.port));
  client.readInBackground();
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":ID,\"method\":\"getProgramStatus\",\"params\":";
  auto request = [&](const std::string& id, const std::string& params) {
    std::string text = head;
    text.replace(text.find("ID"), 2, id);
    return text + params + "}";
  };
  // {"a":[0,...]} holding `values` values with the envelope (the request,
  // "jsonrpc", "id", "method", "params" and "a" are six).
  auto zeros = [](size_t values, size_t bytes = 0) {
    std::string a = "{\"a\":[0";
    a.reserve(std::max(values, bytes) * 2 + 16);
    for (size_t n = 7; n < values || a.size() + 3 < bytes; ++n) a += ",0";
    return a + "]}";
  };
  auto nested = [](int levels, const std::string& inner = "0") {
    return "{\"a\":" + std::string(levels, '[') + inner + std::string(levels, ']') + "}";
  };
  auto repeated = [](const std::string& piece, size_t times) {
    std::string text;
    for (size_t n = 0; n < times; ++n) text += piece;
    return text;
  };
  // An object of members: `values` values, as many keys not counted.
  auto members = [](size_t values) {
    std::string o = "{\"k5\":0";
    for (size_t n = 6; n < values; ++n) o += ",\"k" + std::to_string(n) + "\":0";
    return o + "}";
  };
  struct Row {
    const char* what;
    std::string text;
    int bound;  ///< the bound named in the refusal; 0: answered
    Json::Value id;
  };
  const std::vector<Row> rows = {
      {"16 MiB of zeros", request("1", zeros(0, 16u << 20)), kMaxValues, 1},
      {"values at the bound", request("2", zeros(kMaxValues)), 0, 2},
      {"one value more", request("3", zeros(kMaxValues + 1)), kMaxValues, 3},
      {"keys are no values", request("4", members(kMaxValues)), 0, 4},
      {"nesting at the bound", request("5", nested(kMaxDepth - 2)), 0, 5},
      {"one level more", request("\"six\"", nested(kMaxDepth - 1)), kMaxDepth, "six"},
      {"brackets in a string", request("7", nested(0, "\"\\\"" + std::string(1000, '[') + "\"")), 0, 7},
      {"brackets in a comment", request("8", nested(0, "/*" + std::string(5000, '[') + "*/0")), 0, 8},
      {"a quote in a comment", request("9", "/* \" */" + nested(kMaxDepth)), kMaxDepth, 9},
      {"a quote in a line comment", request("10", "// \"\n" + nested(kMaxDepth)), kMaxDepth, 10},
      {"an id that is an object", request("{\"n\":1}", nested(kMaxDepth)), kMaxDepth, Json::Value()},
      {"a string at the bound", request("11", "{\"a\":\"" + std::string(kMaxText, 's') + "\"}"), 0, 11},
      {"one byte more", request("12", "{\"a\":\"" + std::string(kMaxText + 1, 's') + "\"}"), kMaxText, 12},
      {"escapes count as written", request("13", "{\"a\":\"" + repeated("\\u0041", kMaxText / 6 + 1) + "\"}"), kMaxText,
       13},
      {"a key too long", request("14", "{\"" + std::string(kMaxText + 1, 'k') + "\":0}"), kMaxText, 14},
      {"a number too long", request("15", "{\"a\":" + std::string(kMaxText + 1, '7') + "}"), kMaxText, 15},
      {"a string id at the bound", request("\"" + std::string(kMaxText, 'i') + "\"", "{}"), 0,
       std::string(kMaxText, 'i')},
      {"one string filling the largest frame",
       request("\"last\"", "{\"a\":\"" + std::string(67108862 - head.size() - 13, 's') + "\"}"), kMaxText, "last"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(client.sendRequest(row.text));
    Json::Value answer;
    ASSERT_TRUE(client.readAnswer(answer, 10.0));
    EXPECT_EQ(answer["id"], row.id);
    if (row.bound != 0) {
      EXPECT_EQ(answer["error"]["code"].asInt(), -32600) << answer.toStyledString();
      EXPECT_NE(answer["error"]["message"].asString().find(" " + std::to_string(row.bound) + " "), std::string::npos)
          << answer["error"]["message"].asString();
    } else {
      EXPECT_EQ(answer["result"]["method"].asString(), "getProgramStatus") << answer.toStyledString();
    }
    expectServerAnswers(rig, client, 100);
  }
}

// Answers up to 16,378 bytes go out as the JSON-RPC layer wrote them; from
// 16,379 bytes on they are written again on one line with six significant
// digits. The answer's size is steered through long string ids, which the
// answers echo: a batch of calls, each id within the bound on a string of a
// request, the last one's length fitted; the digits are those of the joint
// blend radius in degrees.
TEST(PendantTransport, LongAnswersAreRewrittenOnOneLine) {
  ServerRig rig;
  rig.controller().setDefaultJointBlendRadius(0.1);  // 5.729577951308232 degrees
  Client client;
  ASSERT_TRUE(client.connect(rig.port));
  constexpr size_t kFullId = 3000;
  auto answerFor = [&](size_t calls, size_t lastId) {
    std::string request = "[";
    for (size_t n = 1; n <= calls; ++n)
      request += std::string(n > 1 ? "," : "") +
                 "{\"jsonrpc\":\"2.0\",\"method\":\"getBasicConfiguration\",\"params\":{},\"id\":\"" +
                 std::string(n < calls ? kFullId : lastId, 'i') + "\"}";
    request += "]";
    std::string text;
    Json::Value answer;
    EXPECT_TRUE(client.sendRequest(request));
    EXPECT_TRUE(client.readAnswer(answer, 5.0, &text));
    return text;
  };
  // As many calls as it takes for the last id to fill the answer to the
  // length within the bound.
  size_t calls = 1;
  std::string small = answerFor(calls, 100);
  while (small.size() + 3900 < 16378) small = answerFor(++calls, 100);
  ASSERT_LT(small.size(), 16378u);
  const size_t id = 100 + (16378 - small.size());
  const std::string kept = answerFor(calls, id);
  ASSERT_EQ(kept.size(), 16378u);
  EXPECT_NE(kept.find("5.72957795"), std::string::npos);
  const std::string rewritten = answerFor(calls, id + 1);
  EXPECT_NE(rewritten.find("5.72958"), std::string::npos);
  EXPECT_EQ(rewritten.find("5.729577"), std::string::npos);
  EXPECT_EQ(rewritten.find('\n'), std::string::npos);
  EXPECT_LT(rewritten.size(), 16379u);
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(rewritten, parsed));
  ASSERT_TRUE(parsed.isArray());
  ASSERT_EQ(parsed.size(), calls);
  EXPECT_EQ(parsed[static_cast<int>(calls) - 1]["id"].asString().size(), id + 1);
  EXPECT_EQ(parsed[0]["result"]["method"].asString(), "getBasicConfiguration");
}

TEST(PendantTransport, TableRegistersInOrderAndRefusesTheRepeatedName) {
  ServerRig rig;
  const auto& regs = rig.server->registrations();
  ASSERT_EQ(regs.size(), 122u);
  EXPECT_EQ(regs[0].name, "setServoOnOff");
  EXPECT_EQ(regs[121].name, "stopVisionArrayMotion");
  int refused = 0;
  for (size_t i = 0; i < regs.size(); ++i) {
    if (!regs[i].accepted) {
      ++refused;
      EXPECT_EQ(i, 93u) << regs[i].name;
      EXPECT_EQ(regs[i].name, "startProgram");
    }
  }
  EXPECT_EQ(refused, 1);

  // Every registered name is callable: the built procedures answer with their
  // own name, the others with "not available"; a request without the declared
  // parameters is refused by the JSON-RPC layer; none is unknown.
  Client client;
  ASSERT_TRUE(client.connect(rig.port));
  for (const auto& reg : regs) {
    const Json::Value r = client.call(reg.name, Json::Value(Json::objectValue));
    if (r.isMember("error")) {
      EXPECT_EQ(r["error"]["code"].asInt(), -32602) << reg.name;
      continue;
    }
    EXPECT_EQ(r["method"].asString(), reg.name);
  }
  EXPECT_EQ(client.call("stopCollisionThresholdAutoTuning")["message"].asString(), "There is no loaded program!");
  Json::Value key;
  key["keyCode"] = 'A';
  key["subKeyCode"] = 0;
  EXPECT_EQ(client.call("executeKeyCmd", key)["message"].asString(), "There is no program or a program is running.");
  // The description in force of startProgram declares no parameters (the
  // stopEmergency of the loop above latched the arm).
  EXPECT_EQ(client.call("startProgram", Json::Value(Json::objectValue))["message"].asString(),
            "The robot is in emergency state.");
  Json::Value policy;
  policy["collisionPolicy"]["policy"] = 1;
  EXPECT_EQ(client.call("startProgram", policy)["method"].asString(), "startProgram");
}

// Pushes from other threads while answers are written: every frame arrives
// whole, none interleaves with another.
TEST(PendantTransport, ConcurrentWritersKeepFramesWhole) {
  ServerRig rig;
  Client client;
  ASSERT_TRUE(client.connect(rig.port));
  Json::Value answer;
  ASSERT_TRUE(client.sendRequest(call("getSystemInfo", 0)));
  ASSERT_TRUE(client.readAnswer(answer));
  std::atomic<int> pushed{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 2; ++t)
    pushers.emplace_back([&] {
      for (int i = 0; i < 150; ++i)
        if (rig.server->sendAddWaypoint()) ++pushed;
    });
  std::string burst;
  for (int id = 1; id <= 150; ++id) burst += Client::request(call("getBasicConfiguration", id));
  ASSERT_TRUE(client.sendRaw(burst));
  int answers = 0;
  int pushes = 0;
  std::vector<int> pushIds;
  Frame f;
  while ((answers < 150 || pushes < pushed.load() || pushed.load() < 300) && client.readFrame(f, 10.0)) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(f.text, v)) << "a frame was cut or mixed";
    if (f.start == 0x04) {
      ASSERT_EQ(f.end, 0x05);
      EXPECT_EQ(v["id"].asInt(), ++answers);
    } else {
      ASSERT_EQ(f.start, 0x02);
      ASSERT_EQ(f.end, 0x03);
      EXPECT_EQ(v["method"].asString(), "addWaypoint");
      pushIds.push_back(v["id"].asInt());
      ++pushes;
    }
  }
  for (auto& t : pushers) t.join();
  EXPECT_EQ(answers, 150);
  EXPECT_EQ(pushes, pushed.load());
  // One atomic id counter: no id handed out twice.
  std::sort(pushIds.begin(), pushIds.end());
  EXPECT_TRUE(std::adjacent_find(pushIds.begin(), pushIds.end()) == pushIds.end());
}

// hasConnection reports a pendant, not a listening socket; a push without a
// pendant goes nowhere and closes nothing.
TEST(PendantTransport, ConnectionStateFollowsThePeer) {
  ServerRig rig;
  EXPECT_TRUE(rig.server->IsOpen()) << "listening";
  EXPECT_FALSE(rig.server->hasConnection());
  EXPECT_TRUE(rig.server->sendAddWaypoint());
  {
    Client client;
    ASSERT_TRUE(client.connect(rig.port));
    Json::Value answer;
    ASSERT_TRUE(client.sendRequest(call("getSystemInfo", 1)));
    ASSERT_TRUE(client.readAnswer(answer));
    EXPECT_TRUE(rig.server->hasConnection());
  }
  for (int i = 0; i < 500 && rig.server->hasConnection(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(rig.server->hasConnection());
  Client again;
  expectServerAnswers(rig, again, 5);
}

// The pendant's connection is watched by TCP keep-alive: a pendant whose
// wireless link dropped without a close frees the one slot within about
// 15 s, and the pendant can connect again.
TEST(PendantTransport, AcceptedPendantIsWatchedByKeepAlive) {
  ServerRig rig;
  const int client = ZorvTesting::connectLoopback(rig.port);
  ASSERT_GE(client, 0);
  for (int i = 0; i < 2500 && !rig.server->hasConnection(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(rig.server->hasConnection());
  const ZorvTesting::TcpTimer timer = ZorvTesting::waitForKeepAlive(rig.port, client);
  ASSERT_TRUE(timer.found);
  EXPECT_EQ(timer.timer, 2) << "the keep-alive timer runs on the idle connection";
  EXPECT_LE(timer.seconds, 5.0);
  ::close(client);
}

// A pendant that sends but never reads: the answers fill the socket, the
// send that makes no progress times out and the connection is closed; the
// server serves the next pendant.
TEST(PendantTransport, PendantThatNeverReadsIsDisconnected) {
  ServerRig rig;
  rig.server->setSendTimeout(300);
  Client stuck;
  stuck.setReceiveBuffer(4096);
  ASSERT_TRUE(stuck.connect(rig.port));
  // Each answer echoes 64 ids of 4,000 bytes (a batch of calls: one string
  // of a request takes at most 4,096 bytes), about 256 KiB.
  std::string batch = "[";
  for (int n = 0; n < 64; ++n)
    batch += std::string(n > 0 ? "," : "") + "{\"jsonrpc\":\"2.0\",\"method\":\"nothing\",\"params\":{},\"id\":\"" +
             std::to_string(n) + std::string(4000, 'i') + "\"}";
  const std::string request = Client::request(batch + "]");
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    if (!stuck.sendRaw(request)) closed = true;
    if (!closed && i % 20 == 19) closed = !rig.server->hasConnection();
  }
  for (int i = 0; i < 1000 && rig.server->hasConnection(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(rig.server->hasConnection());
  stuck.abort();
  Client next;
  expectServerAnswers(rig, next, 9);
}

// Nothing watches the jog on the pendant's side: a pendant that leaves in the
// middle of a jog stops sending jog commands, and the controller ends the jog
// by itself 0.15 s after the last one. The server serves the next pendant.
TEST(PendantTransport, PendantLeavingMidJogLeavesTheArmStopped) {
  ServerRig rig;
  TOLMZorv::ZorvController& c = rig.controller();
  auto& loop = rig.arm->loop;
  Client pendant;
  ASSERT_TRUE(pendant.connect(rig.port));
  expectServerAnswers(rig, pendant, 1);
  const double v[6] = {0.0, 0.0, 0.2, 0.0, 0.0, 0.0};  // rad/s
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(c.jointJogMove(v, 0.1), TOLMZorv::CMD_ACCEPTED);
    loop.run(0.1);
  }
  EXPECT_EQ(c.cmode.load(), TOLMZorv::CMODE_JOINT_JOG);
  EXPECT_NEAR(c.qdotd[2], 0.2, 0.02) << "jogging";
  pendant.abort();
  for (int i = 0; i < 1000 && rig.server->hasConnection(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(rig.server->hasConnection());
  const double q2 = c.qd[2];
  loop.run(0.6);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(c.qdotd[j], 0.0, 1e-9) << j;
  EXPECT_LT(std::fabs(c.qd[2] - q2), 0.2 * 0.3) << "ramped down within the dead-man time";
  Client next;
  expectServerAnswers(rig, next, 2);
}
