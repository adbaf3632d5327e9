#include "core/exit_status.h"

#include <cstdlib>

namespace qv {
namespace {

ProcessEnd broken_invariant_end = nullptr;

}  // namespace

void SetBrokenInvariantEnd(ProcessEnd end) { broken_invariant_end = end; }

void BrokenInvariant(std::string_view words) {
  if (broken_invariant_end) broken_invariant_end(kExitRefused, words);
  std::abort();  // a programming error with nobody to end the process as asked
}

}  // namespace qv
