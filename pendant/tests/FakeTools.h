#pragma once
// Fake "adb" and "sudo" first on PATH, for this test program and the programs
// it starts: each records its argument vector and does nothing else, except
// that "sudo ethercattool ..." runs a tool given with `provide`.
#include <string>
#include <vector>

namespace PendantTest {

/// Fake "adb" and "sudo" first on PATH (once per test program). Each call
/// appends one line to the log: the program's name and its arguments, each in
/// brackets. "adb devices" prints the text of adbDevicesOutput.
class FakeTools {
 public:
  static FakeTools& instance();
  /// The calls logged so far, one line each.
  std::vector<std::string> calls();
  void clearCalls();
  /// What "adb devices" prints from now on.
  void setAdbDevicesOutput(const std::string& text);
  /// Puts `program` on PATH as `name` (a link in the fakes' folder), so that
  /// "sudo <name> ..." runs it after logging (for "ethercattool").
  void provide(const std::string& name, const std::string& program);
  /// Waits until a logged line equals `line` (bounded).
  bool waitForCall(const std::string& line, double timeoutS = 5.0);

 private:
  FakeTools();
  std::string _dir;
  std::string _log;
};

}  // namespace PendantTest
