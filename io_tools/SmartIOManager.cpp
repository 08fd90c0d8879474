/*
 * Reads and writes an I/O image in shared memory: one byte per digital point, one 16-bit word per
 * analog point and one byte per end-tool output. setShmemManager works out a base pointer for each
 * area, and the other methods fetch the base they need once per call; with a null base, writes do
 * nothing and reads give 0 or false. Ranges go through one clipping helper, so the part outside
 * the image is skipped. Range calls access entry by entry, so a range read during a write can mix
 * old and new values; setEndToolDO and the two end-tool bit methods move their outputs as one
 * word.
 */
#include "io_tools/SmartIOManager.h"

#include <algorithm>
#include <cstdio>

#include "framework/ShmemManager.h"

namespace TOLMZorv {
namespace HRI {

namespace {

// Entries of the image are shared with the real-time cycle and with other
// processes: one relaxed atomic access each (a plain move on x86).
inline uint8_t load(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void store(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
// Analog entries go through the 16-bit overloads, so a value is read or written whole and never
// half old, half new. Relaxed order promises nothing about the order in which two entries become
// visible.
inline uint16_t load(const uint16_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void store(uint16_t* p, uint16_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// Calls f(i, first + i) for the i in [0, count) whose index first + i lies in
// [0, size); computed in 64 bits so no argument can overflow it.
template <class F>
inline void forEachInImage(int first, int count, int size, F f) {
  // With first -2, count 5 and size 8, lo is 2 and hi is 5, so f gets (2, 0), (3, 1) and (4, 2): i
  // keeps its place in the caller's value while the index starts at the image's first entry. A
  // zero or negative count leaves hi at or below lo, and nothing is called.
  const int64_t lo = std::max<int64_t>(0, -static_cast<int64_t>(first));
  const int64_t hi = std::min<int64_t>(count, static_cast<int64_t>(size) - first);
  for (int64_t i = lo; i < hi; ++i) f(static_cast<int>(i), static_cast<int>(first + i));
}

inline bool inImage(int index, int size) { return index >= 0 && index < size; }

constexpr int kDI = SmartIOManager::kDICount;
constexpr int kDO = SmartIOManager::kDOCount;
constexpr int kAI = SmartIOManager::kAICount;
constexpr int kAO = SmartIOManager::kAOCount;
constexpr int kET = SmartIOManager::kEndToolDOCount;
// Offsets of DO and AO behind the start of their areas.
constexpr int kDOInArea = SmartIOManager::kDOOffset - SmartIOManager::kDIOffset;
// The offsets are in bytes but the analog base is a uint16_t pointer, hence the division: a gap of
// 32 bytes is 16 entries.
constexpr int kAOInArea = (SmartIOManager::kAOOffset - SmartIOManager::kAIOffset) / 2;
// Outputs must follow directly behind the inputs: stop() clears both with one run of kDI + kDO (or
// kAI + kAO) entries from the area's start.
static_assert(kDOInArea == kDI && kAOInArea == kAI, "image layout");

// Packed DI: the count is capped at the value's width.
template <class T>
void setDIBits(uint8_t* dio, const T* bits, int first, int count) {
  if (!dio || !bits) return;
  const T v = *bits;
  // Inputs beyond the value's width keep their state: a uint8_t with count 12 writes at most 8
  // inputs. The cap also keeps the shift below the width of T.
  const int cap = std::min<int>(count, 8 * sizeof(T));
  forEachInImage(first, cap, kDI, [&](int i, int idx) { store(dio + idx, static_cast<uint8_t>((v >> i) & 1u)); });
}

template <class T>
void getDIBits(const uint8_t* dio, T* out, int first, int count) {
  if (!out) return;
  // Bit i stands for input first + i. Positions outside the image stay 0, so with first -2 bits 0
  // and 1 are 0 and bit 2 is input 0. Without an image the result is 0, but `*out` is still
  // written.
  uint64_t acc = 0;
  if (dio) {
    const int cap = std::min<int>(count, 8 * sizeof(T));
    forEachInImage(first, cap, kDI, [&](int i, int idx) {
      if (load(dio + idx) != 0) acc |= uint64_t{1} << i;
    });
  }
  *out = static_cast<T>(acc);
}

// Packed DO: no cap; bits beyond the value's width read as 0 and are lost.
template <class T>
void setDOBits(uint8_t* dio, const T* bits, int first, int count) {
  if (!dio || !bits) return;
  constexpr int width = 8 * sizeof(T);
  const T v = *bits;
  forEachInImage(first, count, kDO, [&](int i, int idx) {
    // Unlike the packed DI write, this one switches the excess outputs off: a uint8_t with count
    // 12 and first 0 clears outputs 8 to 11 where they exist. Testing i first avoids a shift by
    // more than the type allows.
    store(dio + kDOInArea + idx, i < width ? static_cast<uint8_t>((v >> i) & 1u) : uint8_t{0});
  });
}

template <class T>
void getDOBits(const uint8_t* dio, T* out, int first, int count) {
  if (!out) return;
  constexpr int width = 8 * sizeof(T);
  uint64_t acc = 0;
  if (dio) {
    forEachInImage(first, count, kDO, [&](int i, int idx) {
      // The width test comes before the shift because count is not capped here, and shifting a
      // 64-bit value by 64 or more is undefined.
      if (i < width && load(dio + kDOInArea + idx) != 0) acc |= uint64_t{1} << i;
    });
  }
  *out = static_cast<T>(acc);
}

}  // namespace

SmartIOManager::SmartIOManager() { std::printf("SmartIOManager : Created!\n"); }

// stop() writes through the stored bases, so the shared memory must still be mapped at this point,
// or have been detached before with setShmemManager(nullptr).
SmartIOManager::~SmartIOManager() {
  std::printf("SmartIOManager : Destroying!\n");
  stop();
  std::printf("SmartIOManager : Destroyed!\n");
}

// Each area is enabled on its own by the segment's size, so a small segment can serve digital
// points while the analog and end-tool bases stay null. A null manager or null data detaches all
// three. The bases are replaced one after another, not together, and a call already running keeps
// the base it fetched; the old mapping must therefore outlive such calls.
void SmartIOManager::setShmemManager(TOLMFramework::ShmemManager* shm) {
  uint8_t* dio = nullptr;
  uint16_t* aio = nullptr;
  uint8_t* endTool = nullptr;
  if (shm && shm->data) {
    if (shm->size >= kDIOAreaMinSize) dio = shm->data + kDIOffset;
    if (shm->size >= kAIOAreaMinSize) aio = reinterpret_cast<uint16_t*>(shm->data + kAIOffset);
    if (shm->size >= kAIOAreaMinSize && shm->size >= kEndToolAreaMinSize) endTool = shm->data + kEndToolDOOffset;
  }
  _dioBase.store(dio, std::memory_order_release);
  _aioBase.store(aio, std::memory_order_release);
  _endToolBase.store(endTool, std::memory_order_release);
  _shmemManager.store(shm, std::memory_order_release);
}

// The emergency output is set before anything is cleared. The clearing covers inputs as well as
// outputs, and skips an area whose base is null.
void SmartIOManager::stop() {
  setEmgDO(true);
  if (uint8_t* dio = _dio())
    for (int i = 0; i < kDI + kDO; ++i) store(dio + i, 0);
  if (uint16_t* aio = _aio())
    for (int i = 0; i < kAI + kAO; ++i) store(aio + i, 0);
  if (uint8_t* et = _endTool())
    for (int i = 0; i < kET; ++i) store(et + i, 0);
}

void SmartIOManager::printIOState() const {
  char text[512];
  int n = 0;
  auto put = [&](const char* format, int value) { n += std::snprintf(text + n, sizeof text - n, format, value); };
  const uint8_t* dio = _dio();
  n += std::snprintf(text + n, sizeof text - n, "SmartDI : [");
  // Digital points are printed from the highest index down, so point 0 is rightmost, as in a
  // binary number. A space goes before indexes 15, 7 and so on, which groups them in eights; the
  // analog lists below run upwards from 0.
  for (int i = kDI - 1; i >= 0; --i) put(i % 8 == 7 ? " %d" : "%d", dio ? load(dio + i) : 0);
  n += std::snprintf(text + n, sizeof text - n, "]\nSmartDO : [");
  for (int i = kDO - 1; i >= 0; --i) put(i % 8 == 7 ? " %d" : "%d", dio ? load(dio + kDOInArea + i) : 0);
  n += std::snprintf(text + n, sizeof text - n, "]\nEmgIO : [%d, %d", getEmgDI() ? 1 : 0, getEmgDO() ? 1 : 0);
  n += std::snprintf(text + n, sizeof text - n, "]\nSmartAI : [");
  for (int i = 0; i < kAI; ++i) put(i ? ", %d" : "%d", getSmartAI(i));
  n += std::snprintf(text + n, sizeof text - n, "]\nSmartAO : [");
  for (int i = 0; i < kAO; ++i) put(i ? ", %d" : "%d", getSmartAO(i));
  n += std::snprintf(text + n, sizeof text - n, "]\n");
  std::fputs(text, stdout);
}

// ---- digital inputs ------------------------------------------------------------

bool SmartIOManager::getSmartDI(int index) const {
  const uint8_t* dio = _dio();
  return dio && inImage(index, kDI) && load(dio + index) != 0;
}

void SmartIOManager::getSmartDI(bool* dst, int first, int count) const {
  if (!dst) return;
  const uint8_t* dio = _dio();
  // `dst` is indexed by the input's number, not from 0: first 4 and count 2 fill dst[4] and
  // dst[5], so the array must reach that far. Entries outside the range are left alone. The other
  // bool and analog range calls index their arrays the same way.
  forEachInImage(first, count, kDI, [&](int, int idx) { dst[idx] = dio && load(dio + idx) != 0; });
}

std::array<bool, SmartIOManager::kDICount> SmartIOManager::getSmartDIVec() const {
  std::array<bool, kDICount> v{};
  getSmartDI(v.data(), 0, kDICount);
  return v;
}

// The pointer's type selects the limit: at most 8, 16 or 32 inputs per call for the three
// overloads.
void SmartIOManager::setSmartDIBits(const uint8_t* bits, int first, int count) {
  setDIBits(_dio(), bits, first, count);
}
void SmartIOManager::setSmartDIBits(const uint16_t* bits, int first, int count) {
  setDIBits(_dio(), bits, first, count);
}
void SmartIOManager::setSmartDIBits(const uint32_t* bits, int first, int count) {
  setDIBits(_dio(), bits, first, count);
}
void SmartIOManager::getSmartDIBits(uint8_t* out, int first, int count) const { getDIBits(_dio(), out, first, count); }
void SmartIOManager::getSmartDIBits(uint16_t* out, int first, int count) const { getDIBits(_dio(), out, first, count); }
void SmartIOManager::getSmartDIBits(uint32_t* out, int first, int count) const { getDIBits(_dio(), out, first, count); }

// ---- digital outputs -----------------------------------------------------------

void SmartIOManager::setSmartDO(int index, bool value) {
  uint8_t* dio = _dio();
  // Stored as exactly 1 or 0, though readers take any non-zero byte as on. An index outside the
  // outputs is ignored.
  if (dio && inImage(index, kDO)) store(dio + kDOInArea + index, value ? 1 : 0);
}

bool SmartIOManager::getSmartDO(int index) const {
  const uint8_t* dio = _dio();
  return dio && inImage(index, kDO) && load(dio + kDOInArea + index) != 0;
}

void SmartIOManager::setSmartDO(const bool* src, int first, int count) {
  uint8_t* dio = _dio();
  if (!dio || !src) return;
  forEachInImage(first, count, kDO, [&](int, int idx) { store(dio + kDOInArea + idx, src[idx] ? 1 : 0); });
}

void SmartIOManager::getSmartDO(bool* dst, int first, int count) const {
  if (!dst) return;
  const uint8_t* dio = _dio();
  forEachInImage(first, count, kDO, [&](int, int idx) { dst[idx] = dio && load(dio + kDOInArea + idx) != 0; });
}

void SmartIOManager::setSmartDOVec(const std::array<bool, kDOCount>& values) { setSmartDO(values.data(), 0, kDOCount); }

// The outputs are loaded one by one, so the array is not a snapshot of a single moment.
std::array<bool, SmartIOManager::kDOCount> SmartIOManager::getSmartDOVec() const {
  std::array<bool, kDOCount> v{};
  getSmartDO(v.data(), 0, kDOCount);
  return v;
}

void SmartIOManager::setSmartDOBits(const uint8_t* bits, int first, int count) {
  setDOBits(_dio(), bits, first, count);
}
void SmartIOManager::setSmartDOBits(const uint16_t* bits, int first, int count) {
  setDOBits(_dio(), bits, first, count);
}
void SmartIOManager::getSmartDOBits(uint8_t* out, int first, int count) const { getDOBits(_dio(), out, first, count); }
void SmartIOManager::getSmartDOBits(uint16_t* out, int first, int count) const { getDOBits(_dio(), out, first, count); }

// ---- analog inputs -------------------------------------------------------------

void SmartIOManager::setSmartAI(int index, uint16_t value) {
  uint16_t* aio = _aio();
  if (aio && inImage(index, kAI)) store(aio + index, value);
}

uint16_t SmartIOManager::getSmartAI(int index) const {
  const uint16_t* aio = _aio();
  return aio && inImage(index, kAI) ? load(aio + index) : 0;
}

std::array<uint16_t, SmartIOManager::kAICount> SmartIOManager::getSmartAIVec() const {
  std::array<uint16_t, kAICount> v{};
  getSmartAIPtr(v.data(), 0, kAICount);
  return v;
}

void SmartIOManager::setSmartAIPtr(const uint16_t* src, int first, int count) {
  uint16_t* aio = _aio();
  if (!aio || !src) return;
  // The count is capped before the range is clipped, which matters only for a negative first: with
  // first -2 and count kAI + 2 the last input written is kAI - 3, whereas the analog output calls
  // would reach their last entry.
  forEachInImage(first, std::min(count, kAI), kAI, [&](int, int idx) { store(aio + idx, src[idx]); });
}

void SmartIOManager::getSmartAIPtr(uint16_t* dst, int first, int count) const {
  if (!dst) return;
  const uint16_t* aio = _aio();
  forEachInImage(first, std::min(count, kAI), kAI, [&](int, int idx) { dst[idx] = aio ? load(aio + idx) : 0; });
}

// ---- analog outputs ------------------------------------------------------------

void SmartIOManager::setSmartAO(int index, uint16_t value) {
  uint16_t* aio = _aio();
  // A full 16-bit value is stored unchanged, with no scaling or range check.
  if (aio && inImage(index, kAO)) store(aio + kAOInArea + index, value);
}

uint16_t SmartIOManager::getSmartAO(int index) const {
  const uint16_t* aio = _aio();
  return aio && inImage(index, kAO) ? load(aio + kAOInArea + index) : 0;
}

std::array<uint16_t, SmartIOManager::kAOCount> SmartIOManager::getSmartAOVec() const {
  std::array<uint16_t, kAOCount> v{};
  getSmartAOPtr(v.data(), 0, kAOCount);
  return v;
}

void SmartIOManager::setSmartAOPtr(const uint16_t* src, int first, int count) {
  uint16_t* aio = _aio();
  if (!aio || !src) return;
  forEachInImage(first, count, kAO, [&](int, int idx) { store(aio + kAOInArea + idx, src[idx]); });
}

void SmartIOManager::getSmartAOPtr(uint16_t* dst, int first, int count) const {
  if (!dst) return;
  const uint16_t* aio = _aio();
  forEachInImage(first, count, kAO, [&](int, int idx) { dst[idx] = aio ? load(aio + kAOInArea + idx) : 0; });
}

// ---- end-tool outputs ----------------------------------------------------------

bool SmartIOManager::getEndToolDO(int index) const {
  const uint8_t* et = _endTool();
  return et && inImage(index, kET) && load(et + index) != 0;
}

// The four end-tool outputs are one aligned 32-bit word (byte k = output k on
// this little-endian box). The cycle reads them in one load and the rule writes
// them in one compare-and-swap, so the board never gets outputs 0 and 1 on
// together, nor output 2 from the rule, even while the pendant and a program
// switch them concurrently.
namespace {
// The word is aligned only if the segment's start is aligned to 4 bytes too; this check covers the
// offset alone.
static_assert(SmartIOManager::kEndToolDOOffset % 4 == 0, "end-tool word alignment");
inline uint32_t* endToolWord(uint8_t* et) { return reinterpret_cast<uint32_t*>(et); }
// Any non-zero byte counts as on: the word 0x01000001 has bytes 0 and 3 set and packs to 0x09.
inline uint8_t packEndTool(uint32_t word) {
  uint8_t bits = 0;
  for (int k = 0; k < kET; ++k)
    if ((word >> (8 * k)) & 0xFFu) bits |= static_cast<uint8_t>(1u << k);
  return bits;
}
}  // namespace

// One load serves all four outputs, so the bits belong to the same moment. The result is returned
// and also stored through `out` unless that is null.
uint8_t SmartIOManager::getEndToolDOBits(uint8_t* out) const {
  uint8_t* et = _endTool();
  const uint8_t bits = et ? packEndTool(__atomic_load_n(endToolWord(et), __ATOMIC_RELAXED)) : 0;
  if (out) *out = bits;
  return bits;
}

// Switches one output under the rule that 0 and 1 exclude each other and 2 is always cleared. With
// outputs 0 and 3 on (0x01000001), switching 1 on gives 0x01000100: 1 replaces 0, and 3 stays.
// Switching on index 2 or an index out of range only clears output 2.
void SmartIOManager::setEndToolDO(int index, bool value) {
  uint8_t* et = _endTool();
  if (!et) return;
  uint32_t* word = endToolWord(et);
  uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  uint32_t next;
  do {
    // Rebuilt on every pass, because a failed exchange puts the word's current value into `old`;
    // reusing the earlier bytes would undo another caller's switch.
    uint8_t b[kET];
    for (int k = 0; k < kET; ++k) b[k] = static_cast<uint8_t>(old >> (8 * k));
    b[2] = 0;  // output 2 is cleared by every call
    // Switching off never turns a partner on: clearing output 0 leaves 1 as it was.
    if (!value) {
      if (inImage(index, kET)) b[index] = 0;
    } else if (index == 0) {
      b[0] = 1;
      b[1] = 0;
    } else if (index == 1) {
      b[1] = 1;
      b[0] = 0;
    } else if (index == 3) {
      b[3] = 1;
    }
    next = 0;
    for (int k = 0; k < kET; ++k) next |= static_cast<uint32_t>(b[k]) << (8 * k);
  } while (!__atomic_compare_exchange_n(word, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

// Replaces all four outputs at once with the low four bits as given, without the exclusion rule of
// setEndToolDO: 0x09 stores 0x01000001. Bits 4 to 7 are ignored. No exchange loop is needed, since
// nothing of the old word is kept.
void SmartIOManager::setEndToolDOBits(const uint8_t* bits) {
  uint8_t* et = _endTool();
  if (!et || !bits) return;
  uint32_t next = 0;
  for (int k = 0; k < kET; ++k) next |= static_cast<uint32_t>((*bits >> k) & 1u) << (8 * k);
  __atomic_store_n(endToolWord(et), next, __ATOMIC_RELAXED);
}

}  // namespace HRI
}  // namespace TOLMZorv
