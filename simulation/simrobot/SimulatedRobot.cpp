#include "simulation/simrobot/SimulatedRobot.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/model/RobotSpecFiles.h"
#include "platform/AtomicFile.h"
#include "platform/Settings.h"

namespace ZorvSimulation {

namespace {

constexpr size_t kMaxLine = 1024;
// Counted in bytes, so a text with multi-byte UTF-8 characters reaches the limit with fewer
// characters.
constexpr size_t kMaxText = 255;

// Stream extraction splits on any whitespace, so runs of blanks yield no empty words and the
// carriage return of a CRLF line disappears.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

// Accepts a decimal number only when it fills the whole word: "12x" stops at 'x' and "abc" stops
// at once, so both fail the end check. errno is cleared first because strtol sets it on overflow
// but never resets it. On failure v keeps its old value.
bool toLong(const std::string& s, long lo, long hi, long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long x = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || x < lo || x > hi) return false;
  v = x;
  return true;
}

// Works like toLong, with one more check: strtod also accepts "inf" and "nan", and a NaN would
// slip through both range comparisons because they are false for it.
bool toDouble(const std::string& s, double lo, double hi, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(x) || x < lo || x > hi) return false;
  v = x;
  return true;
}

/// The rest of the line after its first word, without surrounding blanks.
std::string restOfLine(const std::string& line, size_t words) {
  // Skips as many words as `words` says, then keeps the blanks inside the remaining text:
  // "firmware 3 rev  A" with 2 gives "rev  A". A line that ends within or right after the skipped
  // words gives an empty string.
  size_t p = 0;
  for (size_t w = 0; w < words; ++w) {
    p = line.find_first_not_of(" \t", p);
    if (p == std::string::npos) return "";
    p = line.find_first_of(" \t", p);
    if (p == std::string::npos) return "";
  }
  p = line.find_first_not_of(" \t", p);
  if (p == std::string::npos) return "";
  size_t e = line.find_last_not_of(" \t\r");
  return line.substr(p, e - p + 1);
}

// Rejects control characters, which would break the one-item-per-line form. The unsigned type
// matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and fail the test. An
// empty text passes, so callers that need one check for it themselves.
bool printableText(const std::string& s) {
  if (s.size() > kMaxText) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Each input character is replaced once, so the '&' of an entity just written is not escaped
// again.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Seventeen significant digits are enough for a double to be read back with exactly the same
// value.
std::string number(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Creates missing folders on the way. `error` is touched only on failure, so a caller must look at
// the result first.
bool writeText(const std::string& path, const std::string& text, std::string& error) {
  const TOLMPlatform::AtomicWriteResult r =
      TOLMPlatform::writeFileAtomically(path, text, TOLMPlatform::MissingFolder::kCreate);
  if (!r) error = r.error;
  return r.ok;
}

}  // namespace

SimulatedRobot SimulatedRobot::standard() {
  SimulatedRobot r;
  // The control task's joint table: signs, gears and motor torque constants;
  // the numerators c of its torque scales g = c / value.
  const int positionSign[6] = {-1, -1, 1, -1, -1, -1};
  const int gear[6] = {121, 121, 121, 101, 101, 101};
  const double kt[6] = {0.118, 0.118, 0.116, 0.078, 0.078, 0.078};
  const double c[6] = {48.0 / 121.0, 48.0 / 121.0, 96.0 / 121.0, 96.0 / 101.0, 96.0 / 101.0, 96.0 / 101.0};
  const int power[6] = {400, 400, 400, 200, 200, 200};
  const int32_t zero[6] = {123456, -234567, 345678, -456789, 567890, -678901};
  for (int j = 0; j < 6; ++j) {
    SimulatedJoint& s = r.joints[j];
    s.positionSign = positionSign[j];
    s.torqueSign = positionSign[j];
    s.gearRatio = gear[j];
    s.countsPerRevolution = 65536;
    s.zeroPosition = zero[j];
    s.motorTorqueConstant = kt[j];
    s.torqueScaleNumerator = c[j];
    // The file value that makes g the drive's units per joint N·m, per mille
    // of the motor's rated torque: 1000 / (gear · kt).
    s.torqueFileValue = c[j] * gear[j] * kt[j] / 1000.0;
    s.power = power[j];
    s.revision = 'C';
    r.monitor[j] = {25.0f, 10.0f, 5.0f};
  }
  r.firmware[0] = "2.05";
  for (int p = 1; p <= 6; ++p) r.firmware[p] = "1.07";
  r.firmware[7] = "2.04";
  r.serialNumber = "ZV7-SIM-0001";
  return r;
}

// Works on a copy, so an error in the last line still leaves `out` as it was. When an item is
// repeated, the later line wins.
bool SimulatedRobot::parse(const std::string& text, SimulatedRobot& out, std::string& error) {
  SimulatedRobot r = standard();
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the number in an error message
    // matches the one an editor shows.
    ++lineNo;
    if (line.size() > kMaxLine) return fail("line too long");
    const std::vector<std::string> w = split(line);
    // The empty check must come first, as w[0] does not exist on a blank line. A comment may be
    // indented, because the test looks at the first word.
    if (w.empty() || w[0][0] == '#') continue;
    const std::string& key = w[0];
    long n = 0;
    if (key == "serial") {
      const std::string s = restOfLine(line, 1);
      if (s.empty() || !printableText(s)) return fail("serial needs a printable text");
      r.serialNumber = s;
    } else if (key == "firmware") {
      if (w.size() < 2 || !toLong(w[1], 0, 7, n)) return fail("firmware needs a bus position 0-7");
      const std::string s = restOfLine(line, 2);
      if (!printableText(s)) return fail("firmware text is not printable");
      // An empty text is allowed here: a bare "firmware 3" clears the standard text of position 3.
      r.firmware[n] = s;
    } else if (key == "joint") {
      // Twelve words: the key and its 11 values.
      if (w.size() != 12) return fail("joint needs 11 values");
      long j = 0, ps = 0, ts = 0, gear = 0, counts = 0, zero = 0, power = 0;
      double kt = 0, c = 0, value = 0;
      if (!toLong(w[1], 1, 6, j)) return fail("joint number 1-6");
      // The range -1 to 1 lets 0 through, hence the separate test. A zero sign would make
      // countsPerRad zero, and the angle conversions divide by it; the lower limit of 1 on gear
      // and counts guards the same division.
      if (!toLong(w[2], -1, 1, ps) || ps == 0 || !toLong(w[3], -1, 1, ts) || ts == 0) return fail("signs are 1 or -1");
      if (!toLong(w[4], 1, 10000, gear)) return fail("gear ratio 1-10000");
      if (!toLong(w[5], 1, 1L << 24, counts)) return fail("counts per revolution 1-16777216");
      if (!toLong(w[6], INT32_MIN, INT32_MAX, zero)) return fail("zero position is a 32-bit count");
      if (!toDouble(w[7], 1e-6, 1e3, kt)) return fail("motor torque constant out of range");
      if (!toDouble(w[8], 1e-9, 1e9, c)) return fail("torque-scale numerator out of range");
      // torqueScale divides by this value, so the lower bound has to stay above zero.
      if (!toDouble(w[9], 1e-9, 1e9, value)) return fail("torque-file value must be above 0");
      if (!toLong(w[10], -1000000, 1000000, power)) return fail("power out of range");
      // The cast is needed because isalpha is undefined for negative values, which a plain char
      // can hold.
      if (w[11].size() != 1 || !std::isalpha(static_cast<unsigned char>(w[11][0])))
        return fail("revision is one letter");
      SimulatedJoint& s = r.joints[j - 1];
      s.positionSign = static_cast<int>(ps);
      s.torqueSign = static_cast<int>(ts);
      s.gearRatio = static_cast<int>(gear);
      s.countsPerRevolution = static_cast<int>(counts);
      s.zeroPosition = static_cast<int32_t>(zero);
      s.motorTorqueConstant = kt;
      s.torqueScaleNumerator = c;
      s.torqueFileValue = value;
      s.power = static_cast<int>(power);
      s.revision = w[11][0];
    } else if (key == "endtool") {
      if (w.size() != 2 || !toLong(w[1], -1000000, 1000000, n)) return fail("endtool needs a status number");
      r.endToolStatus = static_cast<int>(n);
    } else if (key == "endtool-serial") {
      const std::string s = restOfLine(line, 1);
      if (s.empty() || !printableText(s)) return fail("endtool-serial needs a printable text");
      r.endToolSerial = s;
    } else if (key == "endtool-zero") {
      if (w.size() != 7) return fail("endtool-zero needs 6 counts");
      for (int j = 0; j < 6; ++j) {
        if (!toLong(w[1 + j], INT32_MIN, INT32_MAX, n)) return fail("zero positions are 32-bit counts");
        r.endToolZero[j] = static_cast<int32_t>(n);
      }
      // Without this flag endToolZeroPositions would ignore the counts and return the joints' own
      // zeros.
      r.endToolZeroGiven = true;
    } else if (key == "initial") {
      if (w.size() != 7) return fail("initial needs 6 angles");
      for (int j = 0; j < 6; ++j) {
        double q = 0;
        if (!toDouble(w[1 + j], -10.0, 10.0, q)) return fail("initial angles within ±10 rad");
        r.initialPosition[j] = q;
      }
    } else if (key == "monitor") {
      if (w.size() != 5 || !toLong(w[1], 1, 6, n)) return fail("monitor needs a joint 1-6 and 3 values");
      for (int k = 0; k < 3; ++k) {
        double v = 0;
        if (!toDouble(w[2 + k], -1e30, 1e30, v)) return fail("monitor values are numbers");
        // The ±1e30 limit lies within the range of a float, so the narrowing loses digits but
        // cannot overflow.
        r.monitor[n - 1][k] = static_cast<float>(v);
      }
    } else {
      return fail("unknown item '" + key.substr(0, 32) + "'");
    }
  }
  out = r;
  return true;
}

// Writes what parse reads, with joints numbered from 1. Optional end-tool items are left out when
// not set, so that after reading back they still follow the serial number and the joints' zeros
// instead of being frozen at today's values.
std::string SimulatedRobot::toText() const {
  std::ostringstream o;
  o << "# Simulated Zorv7\n";
  o << "serial " << serialNumber << "\n";
  // A position with an empty text still gets its line; without it, parsing would bring the
  // standard text back.
  for (int p = 0; p < 8; ++p) o << "firmware " << p << (firmware[p].empty() ? "" : " ") << firmware[p] << "\n";
  o << "# joint n  position-sign torque-sign gear counts zero kt c value power rev\n";
  for (int j = 0; j < 6; ++j) {
    const SimulatedJoint& s = joints[j];
    o << "joint " << j + 1 << " " << s.positionSign << " " << s.torqueSign << " " << s.gearRatio << " "
      << s.countsPerRevolution << " " << s.zeroPosition << " " << number(s.motorTorqueConstant) << " "
      << number(s.torqueScaleNumerator) << " " << number(s.torqueFileValue) << " " << s.power << " " << s.revision
      << "\n";
  }
  o << "endtool " << endToolStatus << "\n";
  if (!endToolSerial.empty()) o << "endtool-serial " << endToolSerial << "\n";
  if (endToolZeroGiven) {
    o << "endtool-zero";
    for (int32_t z : endToolZero) o << " " << z;
    o << "\n";
  }
  o << "initial";
  for (double q : initialPosition) o << " " << number(q);
  o << "\n";
  for (int j = 0; j < 6; ++j)
    o << "monitor " << j + 1 << " " << number(monitor[j][0]) << " " << number(monitor[j][1]) << " "
      << number(monitor[j][2]) << "\n";
  return o.str();
}

// Reads the file again on each call. A file that cannot be opened gives the standard robot
// silently, while one that fails to parse is reported and replaced as a whole, with none of its
// valid lines kept.
SimulatedRobot SimulatedRobot::installed() {
  const std::string path = TOLMPlatform::Settings::simulatedRobotFile();
  std::ifstream in(path, std::ios::binary);
  if (!in) return standard();
  std::ostringstream text;
  text << in.rdbuf();
  SimulatedRobot r;
  std::string error;
  if (!parse(text.str(), r, error)) {
    std::fprintf(stderr, "SimulatedRobot : %s: %s; the standard robot is used\n", path.c_str(), error.c_str());
    return standard();
  }
  return r;
}

std::array<int32_t, 6> SimulatedRobot::endToolZeroPositions() const {
  if (endToolZeroGiven) return endToolZero;
  std::array<int32_t, 6> z{};
  for (int j = 0; j < 6; ++j) z[j] = joints[j].zeroPosition;
  return z;
}

// With status 0 the end-tool zeros are ignored even when the description gives them.
std::array<int32_t, 6> SimulatedRobot::controllerZeroPositions() const {
  if (endToolStatus != 0) return endToolZeroPositions();
  std::array<int32_t, 6> z{};
  for (int j = 0; j < 6; ++j) z[j] = joints[j].zeroPosition;
  return z;
}

// The controller's zero plus the angle in counts gives the encoder count, which the drive's own
// zero turns into an arm angle. With equal zeros the angle comes back unchanged. If joint 1 has
// drive zero 123456 and controller zero 133456, controller angle 0 is 10000 / -1262076, about
// -0.00792 rad on the arm. Counts are not rounded here. `joint` is an unchecked index from 0 to 5.
double SimulatedRobot::plantAngle(int joint, double controllerRad) const {
  const SimulatedJoint& jt = joints[joint];
  return jt.plantAngle(controllerZeroPositions()[joint] + controllerRad * jt.countsPerRad());
}

// The inverse of plantAngle: in the same example, -0.00792 rad on the arm adds 10000 counts to
// 123456, and subtracting 133456 leaves 0.
double SimulatedRobot::controllerAngle(int joint, double plantRad) const {
  const SimulatedJoint& jt = joints[joint];
  return (jt.zeroPosition + plantRad * jt.countsPerRad() - controllerZeroPositions()[joint]) / jt.countsPerRad();
}

int32_t SimulatedJoint::encoderCount(double plantRad) const {
  // Summed in 64 bits so that passing the 32-bit limit is no signed overflow; the casts then keep
  // the low 32 bits. A sum of 2147484000 is reported as -2147483296. plantAngle does not undo this
  // wrap.
  const int64_t count = zeroPosition + std::llround(plantRad * countsPerRad());
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(count)));
}

// Builds all the texts before writing any. The writes are chained, so the first failure stops the
// rest, and files written before it stay in place.
bool SimulatedRobot::writeRobotSpecFiles(const std::string& dir, std::string& error) const {
  // An empty `dir` stays empty, giving names relative to the working directory; adding a slash
  // would point at the root folder.
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::string sn = head + "<SerialNumber>\n\t<robotSN value=\"" + xmlEscape(serialNumber) + "\"/>\n</SerialNumber>\n";
  std::string zp = head + "<ZeroPosition>\n";
  std::string tc = head + "<TorqueConstants>\n";
  for (int j = 0; j < 6; ++j) {
    const SimulatedJoint& s = joints[j];
    // Indices in these files start at 0, unlike the joint numbers 1-6 of the text form.
    zp += "\t<zeropos index=\"" + std::to_string(j) + "\" value=\"" + std::to_string(s.zeroPosition) + "\"/>\n";
    tc += "\t<constant index=\"" + std::to_string(j) + "\" power=\"" + std::to_string(s.power) + "\" rev=\"" +
          std::string(1, s.revision) + "\" value=\"" + number(s.torqueFileValue) + "\"/>\n";
  }
  zp += "</ZeroPosition>\n";
  tc += "</TorqueConstants>\n";
  // The simulated arm's joints have the shipped friction; its exact digits.
  const TOLMZorv::JointFrictionTable friction;
  std::string jf = head + "<JointFriction>\n";
  for (int j = 0; j < 6; ++j)
    jf += "\t<friction index=\"" + std::to_string(j) + "\" coulomb=\"" + number(friction.coulomb[j]) + "\" viscous=\"" +
          number(friction.viscous[j]) + "\"/>\n";
  jf += "</JointFriction>\n";
  // And the drives as built, the shipped drive file.
  const TOLMZorv::DriveInertiaTable drives;
  std::string di = head + "<DriveInertia>\n";
  for (int j = 0; j < 6; ++j)
    di += "\t<drive index=\"" + std::to_string(j) + "\" inertia=\"" + number(drives.inertia[j]) + "\"/>\n";
  di += "</DriveInertia>\n";
  return writeText(base + "SerialNumberZorv7.xml", sn, error) && writeText(base + "ZeroPosZorv7.xml", zp, error) &&
         writeText(base + "TorqueConstantZorv7.xml", tc, error) &&
         writeText(base + TOLMZorv::RobotSpecFiles::kJointFrictionFile, jf, error) &&
         writeText(base + TOLMZorv::RobotSpecFiles::kDriveInertiaFile, di, error);
}

bool SimulatedRobot::save(const std::string& path, std::string& error) const {
  return writeText(path, toText(), error);
}

bool prepareSimulatedHome(const std::string& home, const SimulatedRobot& robot, const std::string& stubDir,
                          SimulatedHome& paths, std::string& error) {
  namespace fs = std::filesystem;
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  const std::string deployment = h + "/release/TasksDeployment";
  // The paths are filled in before anything is written, so they are set even when the function
  // fails.
  paths.robotFile = h + "/release/Simulation/SimulatedZorv7.txt";
  paths.specDir = h + "/release/RobotSpecs/Zorv7/";
  paths.ethercatTool = deployment + "/ethercattool";
  paths.endToolReader = deployment + "/ZorvReadEndToolData";
  if (!robot.save(paths.robotFile, error) || !robot.writeRobotSpecFiles(paths.specDir, error)) return false;
  std::error_code ec;
  fs::create_directories(deployment, ec);
  const std::pair<std::string, std::string> links[] = {{stubDir + "/ethercattool", paths.ethercatTool},
                                                       {stubDir + "/ZorvReadEndToolData", paths.endToolReader}};
  for (const auto& l : links) {
    // Checked because a symbolic link can be created to a target that does not exist; the missing
    // tool would then show only when something tried to run it.
    if (!fs::exists(l.first, ec)) {
      error = "no stand-in tool " + l.first;
      return false;
    }
    // create_symlink fails on an existing name, so the old entry goes first, which lets the same
    // home be prepared again. Removing a link leaves its target alone, and a missing entry is no
    // error.
    fs::remove(l.second, ec);
    // The target is made absolute because a relative one would be resolved from the link's folder,
    // not from the working directory.
    fs::create_symlink(fs::absolute(l.first, ec), l.second, ec);
    if (ec) {
      error = "cannot link " + l.second + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace ZorvSimulation
