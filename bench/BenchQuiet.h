#pragma once
// Standard output goes nowhere while a Quiet lives: the start-up messages and
// step reports of what a benchmark sets up stay out of its figures.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace ZorvBench {

struct Quiet {
  Quiet() : saved(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
  int saved;
};

}  // namespace ZorvBench
