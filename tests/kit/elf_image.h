#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

// What the loader sees of a built program: enough to tell how it was linked.
namespace zavivede::testing {

struct ElfImage {
  uint16_t type = 0;                      // e_type: ET_EXEC, ET_DYN...
  std::vector<uint32_t> segments;         // p_type of every program header
  uint64_t flags = 0;                     // DT_FLAGS, 0 when absent
  uint64_t flags1 = 0;                    // DT_FLAGS_1, 0 when absent
  bool bindNowEntry = false;              // a DT_BIND_NOW entry
  std::set<std::string> importedSymbols;  // undefined symbols of .dynsym

  bool hasSegment(uint32_t type) const;
};

// A 64-bit little-endian ELF file, read with every offset checked against its
// size: a truncated or foreign file is an error, never a read past its end.
Result<ElfImage> readElfImage(const std::string& path);
Result<ElfImage> parseElfImage(const std::string& bytes);

}  // namespace zavivede::testing
