/*
 * Parses an ELF file's bytes into the facts that show how it was linked. The program headers come
 * first, with the dynamic segment giving the flags; then the section headers lead to the dynamic
 * symbols and their string table. Table entries are located by entryOffset and copied out by
 * readAt, and the first one that does not fit ends the parse with an error instead of a
 * half-filled image.
 */
#include "kit/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zavivede::testing {

namespace {

// Copies a T from `bytes` at `offset` when all of it lies inside.
template <typename T>
bool readAt(const std::string& bytes, uint64_t offset, T& out) {
  // The order matters: the unsigned subtraction cannot wrap once the offset is known to be within
  // the size. With 100 bytes and offset 90, 10 remain, too few for a 56-byte program header.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// The `count`-th table entry of `entrySize` bytes from `start`, without
// overflowing on hostile sizes.
bool entryOffset(uint64_t start, uint64_t entrySize, uint64_t index, uint64_t& out) {
  // Dividing instead of multiplying keeps the test itself from wrapping: with start at UINT64_MAX
  // - 100 and entries of 56 bytes, index 1 passes and index 2 is refused.
  if (entrySize != 0 && index > (UINT64_MAX - start) / entrySize) return false;
  out = start + index * entrySize;
  return true;
}

}  // namespace

bool ElfImage::hasSegment(uint32_t wanted) const {
  return std::find(segments.begin(), segments.end(), wanted) != segments.end();
}

Result<ElfImage> parseElfImage(const std::string& bytes) {
  Elf64_Ehdr header;
  if (!readAt(bytes, 0, header)) return fail("shorter than an ELF header");
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return fail("not a 64-bit little-endian ELF file");
  }
  // The loops below step by the size of these structs, so a file with any other entry size would
  // be misread.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return fail("unexpected header entry sizes");
  }

  ElfImage image;
  image.type = header.e_type;

  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    uint64_t at;
    Elf64_Phdr segment;
    if (!entryOffset(header.e_phoff, sizeof segment, i, at) || !readAt(bytes, at, segment)) {
      return fail("program header past the end");
    }
    image.segments.push_back(segment.p_type);
    if (segment.p_type != PT_DYNAMIC) continue;
    // The division drops a partial entry at the end: 40 bytes hold two entries of 16.
    for (uint64_t j = 0; j < segment.p_filesz / sizeof(Elf64_Dyn); ++j) {
      Elf64_Dyn entry;
      if (!entryOffset(segment.p_offset, sizeof entry, j, at) || !readAt(bytes, at, entry)) {
        return fail("dynamic section past the end");
      }
      // DT_NULL ends the table, so whatever fills the rest of the segment is not read as flags.
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_FLAGS) image.flags = entry.d_un.d_val;
      if (entry.d_tag == DT_FLAGS_1) image.flags1 = entry.d_un.d_val;
      if (entry.d_tag == DT_BIND_NOW) image.bindNowEntry = true;
    }
  }

  // The dynamic symbol table and its names, found through the section headers
  // (stripping keeps both: the loader needs them).
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    uint64_t at;
    Elf64_Shdr symbols;
    if (!entryOffset(header.e_shoff, sizeof symbols, i, at) || !readAt(bytes, at, symbols)) {
      return fail("section header past the end");
    }
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // sh_link is the section index of the string table that st_name points into.
    if (symbols.sh_link >= header.e_shnum) return fail("dynamic symbols without their names");
    Elf64_Shdr names;
    if (!entryOffset(header.e_shoff, sizeof names, symbols.sh_link, at) || !readAt(bytes, at, names)) {
      return fail("names of the dynamic symbols past the end");
    }
    if (names.sh_offset > bytes.size() || bytes.size() - names.sh_offset < names.sh_size) {
      return fail("names of the dynamic symbols past the end");
    }
    std::string_view table(bytes.data() + names.sh_offset, names.sh_size);
    for (uint64_t j = 0; j < symbols.sh_size / sizeof(Elf64_Sym); ++j) {
      Elf64_Sym symbol;
      if (!entryOffset(symbols.sh_offset, sizeof symbol, j, at) || !readAt(bytes, at, symbol)) {
        return fail("dynamic symbol past the end");
      }
      // Defined symbols are exports, and a name offset of 0 means no name, as in the table's
      // reserved first entry.
      if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0) continue;
      if (symbol.st_name >= table.size()) return fail("symbol name past its table");
      std::string_view name = table.substr(symbol.st_name);
      size_t end = name.find('\0');
      // The name must end inside its own table, or it would run on into unrelated bytes.
      if (end == std::string_view::npos) return fail("symbol name without its end");
      image.importedSymbols.emplace(name.substr(0, end));
    }
  }
  return image;
}

Result<ElfImage> readElfImage(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot open " + path);
  std::ostringstream bytes;
  // An empty file leaves the buffer empty, which the parser then reports as shorter than a header.
  bytes << file.rdbuf();
  auto image = parseElfImage(bytes.str());
  if (!image) return std::unexpected(image.error().prefixed(path + ": "));
  return image;
}

}  // namespace zavivede::testing
