#pragma once
// The seeded mutation runs of the fuzz entries, which every build runs (the
// libFuzzer targets, where clang's fuzzer runtime is, explore further): the
// byte mutations of an input (bits flipped, bytes inserted, deleted or
// duplicated, a token of a dictionary spliced in, the input cut short, and an
// edit of the caller's own) and the run loop.
//
// Every case of a run is made by a generator of its own, seeded with the
// run's seed and the case's index, so any one case can be made again without
// the others. A case that fails (a failed expectation, an exception, an
// abort or crash, a sanitizer's report) prints "seed S index I" on standard
// error; ZORV_FUZZ_REPLAY=S:I then runs that case alone in the run with seed
// S (and no case of the runs with other seeds) and shows its bytes.
// ZORV_FUZZ_RUNS overrides the run counts that the tests read through
// fuzzRuns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORV_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORV_FUZZ_SANITIZED 1
#endif
#endif
#ifdef ZORV_FUZZ_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace ZorvTesting {

/// "ZORV_FUZZ_RUNS" when it is a positive number, else `fallback`.
inline int fuzzRuns(int fallback) {
  const char* text = std::getenv("ZORV_FUZZ_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : fallback;
}

/// The generator of case `index` of the run with `seed`.
inline std::mt19937 caseGenerator(unsigned seed, int index) {
  std::seed_seq sequence{seed, static_cast<unsigned>(index)};
  return std::mt19937(sequence);
}

/// Byte mutations of an input: 1 to `maxEdits` edits, each of a kind drawn by
/// `weights` among the kinds that apply (a splice needs a dictionary, a
/// custom edit a `custom` function, and every edit but an insertion or a
/// splice a byte past the kept ones).
struct ByteMutator {
  enum Kind { kFlip, kInsert, kDelete, kDuplicate, kSplice, kTruncate, kCustom, kKinds };

  /// Tokens a splice puts in.
  std::vector<std::string> dictionary;
  int maxEdits = 3;
  /// Leading bytes no edit changes (a mode or selector byte).
  size_t keep = 0;
  /// Longer results are cut to this many bytes; 0: no limit.
  size_t maxSize = 0;
  std::array<unsigned, kKinds> weights = {1, 1, 1, 1, 1, 1, 1};
  /// An edit of the caller's (a field of a header written with a value that
  /// readers stumble on, say).
  std::function<void(std::string&, std::mt19937&)> custom;

  ByteMutator() = default;
  explicit ByteMutator(std::vector<std::string> tokens) : dictionary(std::move(tokens)) {}

  void mutate(std::string& bytes, std::mt19937& rng) const {
    for (int e = 0, edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::max(maxEdits, 1))); e < edits; ++e)
      edit(bytes, rng, draw(bytes, rng));
    if (maxSize > 0 && bytes.size() > maxSize) bytes.resize(maxSize);
  }
  std::string operator()(std::string bytes, std::mt19937& rng) const {
    mutate(bytes, rng);
    return bytes;
  }

  /// One edit of the given kind (nothing when it does not apply).
  void edit(std::string& bytes, std::mt19937& rng, Kind kind) const {
    const bool past = bytes.size() > keep;  // a byte an edit may change
    switch (kind) {
      case kFlip:
        if (past) {
          const unsigned mask = rng() % 2 ? 1u << (rng() % 8) : 1 + rng() % 255;
          bytes[at(bytes, rng, 0)] ^= static_cast<char>(mask);
        }
        break;
      case kInsert: {
        const size_t where = at(bytes, rng, 1);
        std::string inserted(1 + rng() % 8, '\0');
        for (char& c : inserted) c = static_cast<char>(rng());
        bytes.insert(where, inserted);
        break;
      }
      case kDelete:
        if (past) bytes.erase(at(bytes, rng, 0), 1 + rng() % 8);
        break;
      case kDuplicate:
        if (past) {
          const size_t from = at(bytes, rng, 0);
          const std::string copy = bytes.substr(from, 1 + rng() % (bytes.size() - from));
          bytes.insert(at(bytes, rng, 1), copy);
        }
        break;
      case kSplice:
        if (!dictionary.empty()) {
          const size_t where = at(bytes, rng, 1);
          bytes.insert(where, dictionary[rng() % dictionary.size()]);
        }
        break;
      case kTruncate:
        if (past) bytes.resize(at(bytes, rng, 0));
        break;
      case kCustom:
        if (custom) custom(bytes, rng);
        break;
      default: break;
    }
  }

 private:
  /// A place past the kept bytes: a byte (`end` 0) or a gap, the end
  /// included (`end` 1).
  size_t at(const std::string& bytes, std::mt19937& rng, size_t end) const {
    const size_t first = std::min(keep, bytes.size());
    return first + rng() % (bytes.size() - first + end);
  }

  /// A kind of edit that applies to `bytes`, drawn by the weights; kKinds
  /// when none does.
  Kind draw(const std::string& bytes, std::mt19937& rng) const {
    std::array<unsigned, kKinds> w = weights;
    if (dictionary.empty()) w[kSplice] = 0;
    if (!custom) w[kCustom] = 0;
    if (bytes.size() <= keep) w[kFlip] = w[kDelete] = w[kDuplicate] = w[kTruncate] = 0;
    unsigned total = 0;
    for (unsigned x : w) total += x;
    if (total == 0) return kKinds;
    unsigned pick = rng() % total;
    int kind = 0;
    while (pick >= w[kind]) pick -= w[kind++];
    return static_cast<Kind>(kind);
  }
};

/// The text cut short somewhere before its last character that is not white
/// space: the outermost container of a document is never closed, so the cut
/// text never parses.
inline std::string truncateInside(const std::string& text, std::mt19937& rng) {
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || last == 0) return std::string();
  return text.substr(0, rng() % last);
}

/// `size` random bytes whose first byte cannot start a JSON value (nor white
/// space or a comment before one).
inline std::string randomBytes(std::mt19937& rng, size_t size) {
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  if (!bytes.empty()) bytes[0] = static_cast<char>(0x80 | (rng() & 0x3F));  // never a byte-order mark
  return bytes;
}

/// One case of a run: the mutant and where it came from.
struct FuzzCase {
  unsigned seed = 0;
  int index = 0;
  /// The corpus entry it was made from.
  size_t origin = 0;
  std::string bytes;

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  size_t size() const { return bytes.size(); }
};

namespace FuzzRunDetail {

/// The case being checked, for the crash and report handlers (which may run
/// on any thread, so atomics).
inline std::atomic<bool> active{false};
inline std::atomic<bool> told{false};
inline std::atomic<unsigned> seed{0};
inline std::atomic<int> index{0};

/// Writes "seed S index I ..." with write(2) alone: safe in a signal handler.
inline void tellCase() {
  if (!active.load() || told.exchange(true)) return;
  char line[128];
  size_t n = 0;
  auto text = [&](const char* s) {
    while (*s && n < sizeof line) line[n++] = *s++;
  };
  auto number = [&](unsigned long v) {
    char digits[24];
    int d = 0;
    do digits[d++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (d > 0 && n < sizeof line) line[n++] = digits[--d];
  };
  const unsigned s = seed.load();
  const int i = index.load();
  text("\nseed ");
  number(s);
  text(" index ");
  number(static_cast<unsigned long>(i));
  text(" failed (ZORV_FUZZ_REPLAY=");
  number(s);
  text(":");
  number(static_cast<unsigned long>(i));
  text(" runs it alone)\n");
  if (::write(2, line, n) < 0) return;
}

constexpr int kSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
inline struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];

inline void onSignal(int signal) {
  tellCase();
  // The handler there was before takes the signal: the abort goes on, a
  // fault happens again on return.
  for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k)
    if (kSignals[k] == signal) sigaction(signal, &previous[k], nullptr);
}

/// Installs the handlers for the time of a run.
class Watch {
 public:
  Watch() {
#ifdef ZORV_FUZZ_SANITIZED
    __sanitizer_set_death_callback(&tellCase);
#endif
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k) sigaction(kSignals[k], &action, &previous[k]);
  }
  ~Watch() {
    active = false;
    for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k) sigaction(kSignals[k], &previous[k], nullptr);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
};

/// Failed parts of the running test so far.
inline int failures() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return 0;
  int failed = 0;
  for (int k = 0; k < test->result()->total_part_count(); ++k)
    if (test->result()->GetTestPartResult(k).failed()) ++failed;
  return failed;
}

/// The input as a C string literal, cut after 4096 bytes.
inline std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  for (size_t k = 0; k < bytes.size() && k < 4096; ++k) {
    const unsigned char c = static_cast<unsigned char>(bytes[k]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
      // A hex escape takes every hex digit that follows: end the literal.
      if (k + 1 < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[k + 1]))) out += "\" \"";
    }
  }
  return out + (bytes.size() > 4096 ? "\"..." : "\"");
}

}  // namespace FuzzRunDetail

/// The case ZORV_FUZZ_REPLAY names ("seed:index"); false when it is not set.
/// A malformed value fails the running test.
inline bool fuzzReplayCase(unsigned& seed, int& index) {
  const char* text = std::getenv("ZORV_FUZZ_REPLAY");
  if (text == nullptr || *text == '\0') return false;
  unsigned long s = 0;
  long i = -1;
  char end = '\0';
  if (std::sscanf(text, "%lu:%ld%c", &s, &i, &end) != 2 || i < 0) {
    ADD_FAILURE() << "ZORV_FUZZ_REPLAY=" << text << " is not seed:index";
    return false;
  }
  seed = static_cast<unsigned>(s);
  index = static_cast<int>(i);
  return true;
}

/// True when ZORV_FUZZ_REPLAY picks one case: a test's expectations on the
/// spread of a whole run's outcomes do not hold for one case.
inline bool fuzzReplaying() {
  unsigned seed;
  int index;
  return fuzzReplayCase(seed, index);
}

/// Runs `check(const FuzzCase&)` on `runs` cases made from `corpus` (a
/// container or an array) with `seed`: case i picks a corpus entry and
/// mutates it with
/// `mutate(entry, rng)` (a ByteMutator, or anything callable so that gives
/// the bytes), all with the generator of case i. Under ZORV_FUZZ_REPLAY=S:I
/// only case I of the run with seed S is made, its bytes printed and
/// checked. The number of cases checked.
template <class Corpus, class Mutate, class Check>
int forEachMutation(unsigned seed, int runs, const Corpus& corpus, const Mutate& mutate, const Check& check) {
  unsigned replaySeed = 0;
  int replayIndex = 0;
  const bool replay = fuzzReplayCase(replaySeed, replayIndex);
  if (replay && replaySeed != seed) return 0;
  const int first = replay ? replayIndex : 0;
  const int last = replay ? replayIndex + 1 : runs;
  if (std::empty(corpus)) {
    ADD_FAILURE() << "an empty corpus";
    return 0;
  }
  FuzzRunDetail::Watch watch;
  for (int i = first; i < last; ++i) {
    std::mt19937 rng = caseGenerator(seed, i);
    FuzzCase c;
    c.seed = seed;
    c.index = i;
    c.origin = rng() % std::size(corpus);
    c.bytes = mutate(corpus[c.origin], rng);
    if (replay)
      std::fprintf(stderr, "seed %u index %d: entry %zu of the corpus, %zu bytes:\n%s\n", seed, i, c.origin, c.size(),
                   FuzzRunDetail::quoted(c.bytes).c_str());
    const int failedBefore = FuzzRunDetail::failures();
    FuzzRunDetail::seed = seed;
    FuzzRunDetail::index = i;
    FuzzRunDetail::told = false;
    FuzzRunDetail::active = true;
    try {
      check(c);
    } catch (...) {
      FuzzRunDetail::tellCase();
      throw;
    }
    FuzzRunDetail::active = false;
    if (FuzzRunDetail::failures() > failedBefore) {
      FuzzRunDetail::active = true;
      FuzzRunDetail::tellCase();
      FuzzRunDetail::active = false;
    }
  }
  return last - first;
}

/// Standard output sent to /dev/null while it lives, for the runs of fuzz
/// entries that report every step there.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    _saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(_saved, 1);
    close(_saved);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int _saved = -1;
};

}  // namespace ZorvTesting
