#pragma once
// The robot's general-purpose IO as every part of the control task sees it: an
// image inside the shared block "zorvSHM" (so other programs on the box can
// read it too) plus the emergency input and output flags.
//
// Image (offsets from the start of the block's data):
//   0x380000  u8[32]  digital inputs DI 0..31 (0 or 1)
//   0x380020  u8[32]  digital outputs DO 0..31 (0 off, non-zero on)
//   0x380040  u16[4]  analog inputs AI 0..3 (raw converter values)
//   0x380048  u16[4]  analog outputs AO 0..3
//   0x380C00  u8[4]   end-tool digital outputs 0..3 (0 or 1)
// On the box DI/DO 0..19 and AI/AO 0..1 have hardware behind them (the IO
// module), end-tool outputs 0..3 go to the end-tool board; the real-time cycle
// copies them every period.
//
// Threads. No lock, no allocation, no file work: the real-time cycle writes DI
// and AI and reads DO, AO and the end-tool outputs once per period; programs,
// tool commands, the DI/DO mapping thread, the pendant and the direct-control
// server read inputs and write outputs at any time. Every entry is one byte or
// one aligned 16-bit word stored in one (relaxed atomic) store, so a reader sees
// the old or the new value of an entry; a packed read of several entries may mix
// two successive cycles. The bindings are atomic pointers set once at start-up.
//
// Indices come from outside (program JSON, tool lists, DI/DO maps, pendant and
// direct-control requests), so every accessor ignores entries outside DI/DO
// 0..31, AI/AO 0..3 and end-tool 0..3: a write there changes nothing, a read
// gives 0, and copy operations skip them (a destination is indexed like the
// image and is never touched outside it). An unbound area behaves the same way.
#include <Poco/Runnable.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "io_tools/ManagerSingleton.h"

namespace TOLMFramework {
class ShmemManager;
}

namespace TOLMZorv {
namespace HRI {

/// One digital IO index and its level.
struct DIO {
  int32_t idx = 0;
  bool value = false;
};

/// One analog IO index and its 16-bit value.
struct AIO {
  int32_t idx = 0;
  uint16_t value = 0;
};

class SmartIOManager : public Poco::Runnable {
 public:
  static constexpr int kDICount = 32;
  static constexpr int kDOCount = 32;
  static constexpr int kAICount = 4;
  static constexpr int kAOCount = 4;
  static constexpr int kEndToolDOCount = 4;

  /// Byte offsets of the image in the data of "zorvSHM".
  static constexpr uint32_t kDIOffset = 0x380000;
  static constexpr uint32_t kDOOffset = 0x380020;
  static constexpr uint32_t kAIOffset = 0x380040;
  static constexpr uint32_t kAOOffset = 0x380048;
  static constexpr uint32_t kEndToolDOOffset = 0x380C00;

  /// Smallest data sizes that bind each area.
  static constexpr uint32_t kDIOAreaMinSize = 0x380040;      // DI and DO
  static constexpr uint32_t kAIOAreaMinSize = 0x380050;      // AI and AO ("larger than 0x38004F")
  static constexpr uint32_t kEndToolAreaMinSize = 0x380C04;  // end-tool outputs

  static void createInstance() { ManagerSingleton<SmartIOManager>::create(); }
  static SmartIOManager* getInstance() { return ManagerSingleton<SmartIOManager>::get(); }
  static void killInstance() { ManagerSingleton<SmartIOManager>::kill(); }

  /// Binds the image to the block (start-up, once, with "zorvSHM"); an area the
  /// block is too small for stays unbound. Null unbinds every area; call it
  /// before the block is unmapped.
  void setShmemManager(TOLMFramework::ShmemManager* shmemManager);
  TOLMFramework::ShmemManager* getShmemManager() const { return _shmemManager.load(std::memory_order_acquire); }

  /// The manager's thread is never started: `start` only answers true.
  bool start() { return true; }
  void run() override {}
  /// Raises the emergency-output flag, then clears every bound area.
  void stop();

  void setEmgDI(bool active) { _emgDI.store(active, std::memory_order_relaxed); }
  bool getEmgDI() const { return _emgDI.load(std::memory_order_relaxed); }
  void setEmgDO(bool requested) { _emgDO.store(requested, std::memory_order_relaxed); }
  bool getEmgDO() const { return _emgDO.load(std::memory_order_relaxed); }

  /// Prints the DI, DO, emergency, AI and AO state on standard output.
  void printIOState() const;

  // ---- digital inputs --------------------------------------------------------
  bool getSmartDI(int index) const;
  /// dst[first + i] = DI[first + i], i < count.
  void getSmartDI(bool* dst, int first, int count) const;
  std::array<bool, kDICount> getSmartDIVec() const;
  /// DI[first + i] = bit i of *bits, i < min(count, width of the value).
  void setSmartDIBits(const uint8_t* bits, int first, int count);
  void setSmartDIBits(const uint16_t* bits, int first, int count);
  void setSmartDIBits(const uint32_t* bits, int first, int count);
  /// *out = packed DI[first + i] != 0, i < min(count, width); 0 when count <= 0.
  void getSmartDIBits(uint8_t* out, int first, int count) const;
  void getSmartDIBits(uint16_t* out, int first, int count) const;
  void getSmartDIBits(uint32_t* out, int first, int count) const;

  // ---- digital outputs -------------------------------------------------------
  void setSmartDO(int index, bool value);
  bool getSmartDO(int index) const;
  /// DO[first + i] = src[first + i], i < count.
  void setSmartDO(const bool* src, int first, int count);
  /// dst[first + i] = DO[first + i] != 0, i < count.
  void getSmartDO(bool* dst, int first, int count) const;
  void setSmartDOVec(const std::array<bool, kDOCount>& values);
  std::array<bool, kDOCount> getSmartDOVec() const;
  /// DO[first + i] = bit i of *bits, i < count (no cap: bits beyond the value's
  /// width read as 0).
  void setSmartDOBits(const uint8_t* bits, int first, int count);
  void setSmartDOBits(const uint16_t* bits, int first, int count);
  /// *out = packed DO[first + i] != 0, i < count (no cap: bits beyond the
  /// value's width are lost).
  void getSmartDOBits(uint8_t* out, int first, int count) const;
  void getSmartDOBits(uint16_t* out, int first, int count) const;

  // ---- analog inputs ---------------------------------------------------------
  void setSmartAI(int index, uint16_t value);
  uint16_t getSmartAI(int index) const;
  std::array<uint16_t, kAICount> getSmartAIVec() const;
  /// AI[first + i] = src[first + i], i < count, at most 4 entries.
  void setSmartAIPtr(const uint16_t* src, int first, int count);
  /// dst[first + i] = AI[first + i], i < count, at most 4 entries.
  void getSmartAIPtr(uint16_t* dst, int first, int count) const;

  // ---- analog outputs --------------------------------------------------------
  void setSmartAO(int index, uint16_t value);
  uint16_t getSmartAO(int index) const;
  std::array<uint16_t, kAOCount> getSmartAOVec() const;
  /// AO[first + i] = src[first + i], i < count.
  void setSmartAOPtr(const uint16_t* src, int first, int count);
  /// dst[first + i] = AO[first + i], i < count.
  void getSmartAOPtr(uint16_t* dst, int first, int count) const;

  // ---- end-tool outputs ------------------------------------------------------
  bool getEndToolDO(int index) const;
  /// Bit k = output k != 0, k = 0..3; stored in *out (when given) and returned.
  uint8_t getEndToolDOBits(uint8_t* out) const;
  /// Output 2 is cleared first, always. Off: output[index] = 0. On: index 0
  /// sets output 0 and clears 1, index 1 sets 1 and clears 0, index 3 sets 3;
  /// index 2 (or any other) sets nothing more, so output 2 never comes on here.
  /// The four outputs change in one atomic step and getEndToolDOBits reads
  /// them in one, so the board never sees outputs 0 and 1 on together.
  void setEndToolDO(int index, bool value);
  /// Output k = bit k of *bits, k = 0..3, without the rule above.
  void setEndToolDOBits(const uint8_t* bits);

 private:
  friend class ManagerSingleton<SmartIOManager>;
  SmartIOManager();
  ~SmartIOManager() override;
  SmartIOManager(const SmartIOManager&) = delete;
  SmartIOManager& operator=(const SmartIOManager&) = delete;

  uint8_t* _dio() const { return _dioBase.load(std::memory_order_acquire); }
  uint16_t* _aio() const { return _aioBase.load(std::memory_order_acquire); }
  uint8_t* _endTool() const { return _endToolBase.load(std::memory_order_acquire); }

  std::atomic<TOLMFramework::ShmemManager*> _shmemManager{nullptr};
  // Base pointers, null while the block is too small for the area:
  std::atomic<uint8_t*> _dioBase{nullptr};      // DI 0..31 then DO 0..31
  std::atomic<uint16_t*> _aioBase{nullptr};     // AI 0..3 then AO 0..3
  std::atomic<uint8_t*> _endToolBase{nullptr};  // end-tool outputs 0..3
  std::atomic<bool> _emgDI{false};              // emergency input active
  std::atomic<bool> _emgDO{false};              // emergency output requested
};

}  // namespace HRI
}  // namespace TOLMZorv
