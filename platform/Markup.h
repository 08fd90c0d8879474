#pragma once
// A small XML reader with a current position, over pugixml, for the robot-spec
// files. The position is a parent element and, inside it, the current child:
//  - FindElem(name) moves to the next sibling element of that name (any name for
//    null) after the current one, at the current level;
//  - IntoElem enters the current element (no child current yet);
//  - OutOfElem leaves it again (the element left becomes the current one);
//  - GetAttrib reads an attribute of the current element, "" when missing.
#include <memory>
#include <string>

class CMarkup {
 public:
  CMarkup();
  ~CMarkup();
  /// A copy holds its own document; its position is reset to the top.
  CMarkup(const CMarkup& other);
  CMarkup& operator=(const CMarkup& other);

  /// Empties the document and resets the position.
  void x_InitMarkup();
  /// Parses the text as the document (null or empty: an empty document).
  bool SetDoc(const char* doc);
  bool SetDoc(const std::string& doc) { return SetDoc(doc.c_str()); }
  /// Reads the file as the document; false for a missing, unreadable or
  /// malformed file (the document is then empty).
  bool Load(const std::string& path);
  /// Why the last Load or SetDoc failed, for a line that says why a file
  /// cannot be read ("" after one that succeeded): the system's reason when
  /// the file could not be opened, else the parser's with the byte offset.
  const std::string& GetError() const;

  bool FindElem(const char* name = nullptr);
  bool FindElem(const std::string& name) { return FindElem(name.c_str()); }
  bool IntoElem();
  bool OutOfElem();
  void ResetPos();

  /// Name of the current element, "" when there is none.
  std::string GetTagName() const;
  std::string GetAttrib(const char* name) const { return x_GetAttrib(name); }
  std::string GetAttrib(const std::string& name) const { return x_GetAttrib(name.c_str()); }
  std::string x_GetAttrib(const char* name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
