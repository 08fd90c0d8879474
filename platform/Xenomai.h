#pragma once
// The two real-time services the controller uses from the co-kernel: a
// nanosecond time stamp and printing. Here they sit on the monotonic clock and
// on standard output.
#include <cstdarg>
#include <cstdio>
#include <ctime>

typedef unsigned long long RTIME;

/// Monotonic time in nanoseconds.
inline RTIME rt_timer_read() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<RTIME>(ts.tv_sec) * 1000000000ULL + static_cast<RTIME>(ts.tv_nsec);
}

/// printf for real-time threads.
inline int rt_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline int rt_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vprintf(format, args);
  va_end(args);
  return n;
}
