// The pushes are written with jsoncpp's styled layout by a writer of their
// own; it must write exactly what toStyledString writes.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <limits>

#include "pendant/GUISocketSupport.h"

using TOLMZorv::HRI::GUISocketSupport::styledText;

// Both sides are compared as text, so a NaN, which never equals itself, can still be checked.
TEST(PendantStyledText, WritesWhatToStyledStringWrites) {
  Json::Value v;
  v["id"] = 2147483646;
  v["jsonrpc"] = "2.0";
  v["method"] = "updateCurrentData";
  v["params"] = Json::Value();
  EXPECT_EQ(styledText(v), v.toStyledString());
  // The reference points into v, so filling p changes the params of the next comparison; the first
  // key turns the null into an object.
  Json::Value& p = v["params"];
  p["time"] = 1234.5678901234567;
  p["q"].append(-0.0);
  p["q"].append(1e-300);
  p["q"].append(std::numeric_limits<double>::quiet_NaN());
  p["q"].append(std::numeric_limits<double>::infinity());
  p["q"].append(3.0);
  p["empty"] = Json::Value(Json::arrayValue);
  p["emptyObject"] = Json::Value(Json::objectValue);
  p["nested"].append(Json::Value(Json::arrayValue));
  p["nested"].append(Json::Value(Json::objectValue));
  // Index 2 is one past the two elements appended above, so the array grows to three.
  p["nested"][2]["a"]["b"].append(true);
  p["nested"][2]["a"]["c"] = Json::Value();
  p["big"] = Json::Value::maxUInt64;
  p["small"] = Json::Value::minInt64;
  // The space after \x01 ends the hex escape, and the lone \xff is not valid UTF-8.
  p["text"] = "quote \" backslash \\ tab \t control \x01 non-ASCII \xc3\xa9 \xff";
  p["key with \"quotes\""] = false;
  p["ctrlStatus"]["isReady"] = true;
  // At 32 elements the array is too long for jsoncpp's one-line form, unlike the five-element q.
  for (int i = 0; i < 32; ++i) p["smartIO"]["di"].append(i % 3 == 0);
  EXPECT_EQ(styledText(v), v.toStyledString());
  for (const Json::Value& scalar : {Json::Value(), Json::Value(7), Json::Value("x"), Json::Value(0.1),
                                    Json::Value(Json::arrayValue), Json::Value(Json::objectValue)})
    EXPECT_EQ(styledText(scalar), scalar.toStyledString());
  // A text with a zero byte is written by jsoncpp itself.
  Json::Value zero(std::string("a\0b", 3));
  EXPECT_EQ(styledText(zero), zero.toStyledString());
}
