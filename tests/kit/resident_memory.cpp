/*
 * Measures the process's resident memory and allocates small blocks for tests to hold and free.
 */
#include "kit/resident_memory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace zavivede::testing {

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0;
  size_t resident = 0;
  statm >> total >> resident;
  // statm counts in pages: 100 resident pages of 4096 bytes give 409600.
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<std::unique_ptr<char[]>> arenaPieces(size_t total) {
  constexpr size_t kPiece = 32 * 1024;
  std::vector<std::unique_ptr<char[]>> pieces;
  // Rounds up to whole pieces: 40 KiB gives two, 64 KiB in all.
  for (size_t held = 0; held < total; held += kPiece) {
    pieces.emplace_back(new char[kPiece]);
    std::fill_n(pieces.back().get(), kPiece, 'x');
  }
  return pieces;
}

}  // namespace zavivede::testing
