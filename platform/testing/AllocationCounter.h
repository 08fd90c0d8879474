#pragma once
// Counts heap allocations, for the tests and benchmarks that show a real-time
// path allocates nothing. Linking zorv_alloc_counter replaces every form of
// operator new and delete in the program with counting ones over malloc.
// Eigen's aligned allocations and direct malloc calls are not seen.
namespace ZorvTesting {

/// operator new calls made by the calling thread so far.
long threadAllocations();
/// operator new calls made by all threads so far.
long totalAllocations();

}  // namespace ZorvTesting
