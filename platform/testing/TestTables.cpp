/*
 * Decides whether a table row runs on all variants or on one: the build sets the default and
 * ZORV_TEST_TABLES overrides it.
 */
#include "platform/testing/TestTables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ZorvTesting {

bool fullTables() {
  // Evaluated once, at the first call; later changes of the variable have no effect.
  static const bool full = [] {
#ifdef ZORV_TEST_ONE_VARIANT_PER_ROW
    bool all = false;
#else
    bool all = true;
#endif
    if (const char* choice = std::getenv("ZORV_TEST_TABLES")) {
      if (std::strcmp(choice, "full") == 0) {
        all = true;
      } else if (std::strcmp(choice, "row") == 0) {
        all = false;
      } else if (*choice != '\0') {
        std::fprintf(stderr, "ZORV_TEST_TABLES=%s is neither \"full\" nor \"row\": ignored\n", choice);
      }
    }
    return all;
  }();
  return full;
}

std::vector<size_t> variantIndicesOfRow(size_t count, size_t row) {
  std::vector<size_t> out;
  if (count == 0) return out;
  if (!fullTables()) {
    // Row 4 of 3 variants takes index 1; a zero count has already returned.
    out.push_back(row % count);
    return out;
  }
  for (size_t k = 0; k < count; ++k) out.push_back(k);
  return out;
}

}  // namespace ZorvTesting
