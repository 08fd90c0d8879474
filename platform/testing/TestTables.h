#pragma once
// How much of a table of closed-loop cases a test tree runs.
//
// The heavy closed-loop tests are tables: rows of situations (a load, a push,
// a stop, a move), each tried on several variants (plants whose drives and
// friction are half, as much or one and a half times the model's; frictions;
// the shares of a threshold). The optimised (Release) tree runs every variant
// of every row: it is where the control law is judged. The sanitizer trees
// look for memory and race faults, which do not depend on the plant, and
// run the cycle ten to thirty times slower: they run every row on one of its
// variants, a different one from row to row (row k takes variant k mod n), so
// that across the rows every variant still comes up. A row is never left
// out; only its further variants are.
//
// Use: loop over the variants a row runs instead of over all of them, with a
// stable index of the row (its place in the table, or the index of a
// parameterised test's parameter):
//
//   const Plant kPlants[] = {...};
//   for (size_t row = 0; row < std::size(rows); ++row)
//     for (const Plant& p : ZorvTesting::variantsOfRow(kPlants, row)) { ... }
//
// A test whose variants are not a list (a loop over levels, a bool) asks for
// the indices: for (size_t k : ZorvTesting::variantIndicesOfRow(n, row)).
// Where a table has fewer rows than variants, number the rows so that the
// picks spread: rows 4 × r over a 3 × 3 grid of plants take its diagonal.
//
// Which trees: the sanitizer trees compile this support code with
// ZORV_TEST_ONE_VARIANT_PER_ROW (platform/CMakeLists.txt, from ZORV_SANITIZE).
// By hand, the environment overrides the build: ZORV_TEST_TABLES=full runs
// every variant in a sanitizer tree, ZORV_TEST_TABLES=row one per row in the
// Release tree.
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace ZorvTesting {

/// Whether this run takes every variant of every row (false: one per row).
bool fullTables();

/// The indices, out of `count` variants, that row `row` of a table runs:
/// all of them with full tables, else the one at `row % count`.
std::vector<size_t> variantIndicesOfRow(size_t count, size_t row);

/// The variants row `row` of a table runs, out of `variants`.
template <class T, size_t N>
std::vector<T> variantsOfRow(const T (&variants)[N], size_t row) {
  std::vector<T> out;
  for (size_t k : variantIndicesOfRow(N, row)) out.push_back(variants[k]);
  return out;
}
template <class T>
std::vector<T> variantsOfRow(const std::vector<T>& variants, size_t row) {
  std::vector<T> out;
  for (size_t k : variantIndicesOfRow(variants.size(), row)) out.push_back(variants[k]);
  return out;
}
template <class T>
std::vector<T> variantsOfRow(std::initializer_list<T> variants, size_t row) {
  return variantsOfRow(std::vector<T>(variants), row);
}

}  // namespace ZorvTesting
