#pragma once
// Seeded random values for the randomised suites; the seed is printed so a
// failing case can be replayed.
#include <cstdio>
#include <random>

#include <Eigen/Core>

namespace ZorvTesting {

class TestRandom {
 public:
  explicit TestRandom(unsigned seed, const char* suite) : gen_(seed) {
    std::printf("[%s] random seed %u\n", suite, seed);
  }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
  template <int N>
  Eigen::Matrix<double, N, 1> vector(double lo, double hi) {
    Eigen::Matrix<double, N, 1> v;
    for (int i = 0; i < N; ++i) v(i) = uniform(lo, hi);
    return v;
  }

 private:
  std::mt19937 gen_;
};

}  // namespace ZorvTesting
