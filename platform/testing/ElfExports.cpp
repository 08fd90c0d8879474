/*
 * Loads the whole library into memory and walks its section headers to each dynamic symbol table,
 * collecting the names that pass the filters on definition, visibility and binding. An unreadable
 * file gives an empty image and so an empty list.
 */
#include "platform/testing/ElfExports.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ZorvTesting {

std::vector<std::string> exportedSymbols(const std::string& libraryPath) {
  std::ifstream in(libraryPath, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  Elf64_Ehdr eh;
  if (image.size() < sizeof eh) return names;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  // Copies header i into sh; false when the index is past the table or the header or its contents
  // end beyond the image.
  auto section = [&](size_t i, Elf64_Shdr& sh) {
    const size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (i >= eh.e_shnum || at + sizeof sh > image.size()) return false;
    std::memcpy(&sh, image.data() + at, sizeof sh);
    return sh.sh_offset + sh.sh_size <= image.size();
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sym, str;
    // A symbol table's sh_link is the index of the section holding its names.
    if (!section(i, sym) || sym.sh_type != SHT_DYNSYM || !section(sym.sh_link, str)) continue;
    for (size_t k = 0; k + 1 <= sym.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym s;
      std::memcpy(&s, image.data() + sym.sh_offset + k * sizeof s, sizeof s);
      const int bind = ELF64_ST_BIND(s.st_info);
      // SHN_UNDEF marks a symbol the library imports.
      if (s.st_shndx == SHN_UNDEF || ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (s.st_name >= str.sh_size) continue;
      const char* name = image.data() + str.sh_offset + s.st_name;
      // strnlen stops at the table's end if a name lacks its terminator.
      names.emplace_back(name, strnlen(name, str.sh_size - s.st_name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ZorvTesting
