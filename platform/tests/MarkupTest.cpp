/*
 * Parses small XML texts from memory and from files and checks how searches move through them. A
 * CMarkup keeps a current position: a search moves it forward among the siblings of one level,
 * IntoElem and OutOfElem change the level, and attribute reads use the element it stands on. The
 * order of calls in a test therefore decides what the next call sees.
 */
#include "platform/Markup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

static const char* kDoc =
    "<?xml version=\"1.0\"?>\n"
    "<Gains>\n"
    "  <joint index=\"0\" kp=\"100.5\"/>\n"
    "  <other index=\"9\"/>\n"
    "  <joint index=\"1\" kp=\"200\"><sub a=\"x\"/></joint>\n"
    "</Gains>\n";

TEST(Markup, FindElemWalksSiblingsOfOneName) {
  CMarkup m;
  ASSERT_TRUE(m.SetDoc(kDoc));
  ASSERT_TRUE(m.FindElem("Gains"));
  ASSERT_TRUE(m.IntoElem());
  // The `other` element between the two joints is passed over, and the loop ends when no joint is
  // left.
  std::vector<std::string> seen;
  while (m.FindElem("joint")) seen.push_back(m.GetAttrib("index") + ":" + m.GetAttrib("kp"));
  EXPECT_EQ(seen, (std::vector<std::string>{"0:100.5", "1:200"}));
  EXPECT_FALSE(m.FindElem("joint"));
  // A missing attribute reads as an empty text.
  m.ResetPos();
  ASSERT_TRUE(m.FindElem("Gains"));
  m.IntoElem();
  // Without a name the search takes the first child, whatever its tag.
  ASSERT_TRUE(m.FindElem());
  EXPECT_EQ(m.GetTagName(), "joint");
  EXPECT_EQ(m.GetAttrib("missing"), "");
}

TEST(Markup, IntoAndOutOfElem) {
  CMarkup m;
  ASSERT_TRUE(m.SetDoc(kDoc));
  ASSERT_TRUE(m.FindElem("Gains"));
  m.IntoElem();
  ASSERT_TRUE(m.FindElem("joint"));
  // The second search moves on to index 1, the one joint with a child to enter.
  ASSERT_TRUE(m.FindElem("joint"));
  ASSERT_TRUE(m.IntoElem());
  ASSERT_TRUE(m.FindElem("sub"));
  EXPECT_EQ(m.GetAttrib("a"), "x");
  ASSERT_TRUE(m.OutOfElem());
  EXPECT_EQ(m.GetAttrib("index"), "1");
  // A failed search leaves the position where it was.
  EXPECT_FALSE(m.FindElem("joint"));
  EXPECT_EQ(m.GetAttrib("index"), "1");
  ASSERT_TRUE(m.OutOfElem());
  EXPECT_FALSE(m.OutOfElem());
}

TEST(Markup, LoadFailuresLeaveAnEmptyDocumentAndSayWhy) {
  CMarkup m;
  EXPECT_FALSE(m.Load("/nonexistent/dir/file.xml"));
  EXPECT_FALSE(m.FindElem());
  EXPECT_EQ(m.GetError(), "No such file or directory");
  // A folder where the file should be: the system's reason.
  EXPECT_FALSE(m.Load(::testing::TempDir()));
  EXPECT_EQ(m.GetError(), "Is a directory");
  std::string path = ::testing::TempDir() + "markup_bad.xml";
  { std::ofstream(path) << "<Gains><joint index=\"0\""; }
  EXPECT_FALSE(m.Load(path));
  EXPECT_FALSE(m.FindElem("Gains"));
  EXPECT_NE(m.GetError().find(" at byte "), std::string::npos) << m.GetError();
  { std::ofstream(path) << ""; }
  EXPECT_FALSE(m.Load(path));
  EXPECT_EQ(m.GetError(), "No document element found");
  { std::ofstream(path) << kDoc; }
  EXPECT_TRUE(m.Load(path));
  EXPECT_EQ(m.GetError(), "");
  EXPECT_TRUE(m.FindElem("Gains"));
  EXPECT_FALSE(m.SetDoc("<a><b></a>"));
  EXPECT_NE(m.GetError().find(" at byte "), std::string::npos) << m.GetError();
  std::remove(path.c_str());
}

TEST(Markup, CopiesAreIndependent) {
  CMarkup a;
  ASSERT_TRUE(a.SetDoc(kDoc));
  CMarkup b(a);
  a.SetDoc("<Other/>");
  EXPECT_TRUE(b.FindElem("Gains"));
  EXPECT_FALSE(b.FindElem("Other"));
  CMarkup c;
  c = b;
  // b already stands on its one Gains element, so c can find it only if an assigned copy starts
  // before the first element.
  EXPECT_TRUE(c.FindElem("Gains"));
  EXPECT_TRUE(a.FindElem("Other"));
}
