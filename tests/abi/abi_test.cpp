// The library as a host sees it: the exported names and nothing else, and
// no code of ours that runs when it is loaded.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "trovanel/trovanel.h"

namespace {

std::set<std::string> declared_exports() {
  std::ifstream h(TROVANEL_HEADER);
  std::stringstream ss;
  ss << h.rdbuf();
  std::string text = ss.str();
  std::set<std::string> names;
  std::regex re("(trovanel_[a-z0-9_]+)\\(");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::set<std::string> dynamic_symbols() {
  std::string cmd = std::string("nm -D --defined-only ") + TROVANEL_LIBRARY;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
    std::istringstream is(line);
    std::string addr, kind, name;
    is >> addr >> kind >> name;
    if (name.empty()) {  // undefined-address form: "kind name"
      name = kind;
      kind = addr;
    }
    // Absolute version-node symbols are not code or data.
    if (kind == "A") continue;
    names.insert(name.substr(0, name.find('@')));
  }
  if (p != nullptr) {
    EXPECT_EQ(pclose(p), 0);
  }
  return names;
}

// The functions the loader calls when the library is loaded: the targets of
// the .init_array slots, named from the static symbol table. A slot is
// filled by a relative relocation whose addend is the target; without one
// the slot's stored word is.
std::vector<std::string> load_time_functions() {
  std::ifstream f(TROVANEL_LIBRARY, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << "not an ELF file: " << TROVANEL_LIBRARY;
    return names;
  }
  auto at = [&](uint64_t off) { return image.data() + off; };
  Elf64_Ehdr eh;
  std::memcpy(&eh, at(0), sizeof eh);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    std::memcpy(&sections[i], at(eh.e_shoff + i * eh.e_shentsize), sizeof(Elf64_Shdr));
  }
  const char* section_names = at(sections[eh.e_shstrndx].sh_offset);
  const Elf64_Shdr* init = nullptr;
  const Elf64_Shdr* symtab = nullptr;
  for (const auto& s : sections) {
    std::string_view name = section_names + s.sh_name;
    if (name == ".init_array") init = &s;
    if (s.sh_type == SHT_SYMTAB) symtab = &s;
    // Constructors the old way would be just as bad.
    if (name == ".ctors" && s.sh_size > 2 * sizeof(uint64_t)) names.push_back(".ctors entries");
  }
  if (init == nullptr) return names;
  if (symtab == nullptr) {
    ADD_FAILURE() << "no symbol table to name the load-time functions with";
    return names;
  }
  std::map<uint64_t, uint64_t> relocated;  // slot address -> target
  for (const auto& s : sections) {
    if (s.sh_type != SHT_RELA) continue;
    for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= s.sh_size; off += sizeof(Elf64_Rela)) {
      Elf64_Rela r;
      std::memcpy(&r, at(s.sh_offset + off), sizeof r);
      if (ELF64_R_TYPE(r.r_info) == R_X86_64_RELATIVE) relocated[r.r_offset] = r.r_addend;
    }
  }
  std::map<uint64_t, std::string> functions;
  const char* strings = at(sections[symtab->sh_link].sh_offset);
  for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= symtab->sh_size; off += sizeof(Elf64_Sym)) {
    Elf64_Sym sym;
    std::memcpy(&sym, at(symtab->sh_offset + off), sizeof sym);
    if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC) functions[sym.st_value] = strings + sym.st_name;
  }
  for (uint64_t slot = 0; slot < init->sh_size; slot += sizeof(uint64_t)) {
    uint64_t target;
    std::memcpy(&target, at(init->sh_offset + slot), sizeof target);
    if (auto r = relocated.find(init->sh_addr + slot); r != relocated.end()) target = r->second;
    auto fn = functions.find(target);
    names.push_back(fn != functions.end() ? fn->second : "unnamed function at " + std::to_string(target));
  }
  return names;
}

// What the toolchain puts there itself: the C runtime's frame_dummy, and
// the sanitizers' own set-up (Clang's module constructors, GCC's priority-99
// initialisers) in sanitized builds.
bool is_toolchain_constructor(const std::string& name) {
  if (name == "frame_dummy") return true;
#ifdef TROVANEL_SANITIZED
  if (name.find("module_ctor") != std::string::npos) return true;
  if (name.rfind("_GLOBAL__sub_I_00099_", 0) == 0) return true;
#endif
  return false;
}

// Nothing of ours runs at load time: a host that only loads the library
// (or loads it and unloads it again) pays nothing, and no global is used
// before it is built. Process-wide objects are built on first use instead.
TEST(AbiTest, NothingOfOursRunsAtLoad) {
  std::vector<std::string> names = load_time_functions();
  // The C runtime's frame_dummy is always there with GCC and Clang on
  // glibc: an empty list means the reading went wrong, not that all is well.
  EXPECT_FALSE(names.empty()) << "no .init_array entries found";
  for (const std::string& n : names) {
    EXPECT_TRUE(is_toolchain_constructor(n)) << "runs at load: " << n;
  }
}

TEST(AbiTest, HeaderDeclaresFiftyExports) { EXPECT_EQ(declared_exports().size(), 50u); }

TEST(AbiTest, ExactlyTheDeclaredNamesAreExported) {
  std::set<std::string> declared = declared_exports();
  std::set<std::string> exported = dynamic_symbols();
  for (const std::string& n : exported) EXPECT_TRUE(declared.count(n)) << "stray export " << n;
  for (const std::string& n : declared) EXPECT_TRUE(exported.count(n)) << "missing export " << n;
}

TEST(AbiTest, CallableThroughTheSharedLibrary) {
  char buf[128];
  ASSERT_EQ(trovanel_bridge_build_eof_error_envelope("r1", "gone", buf, sizeof buf), 0);
  EXPECT_STREQ(buf,
               "{\"error\":{\"code\":\"bridge_stdout_eof\",\"message\":\"gone\",\"retryable\":true},"
               "\"id\":\"r1\",\"ok\":false,\"result\":null}");
  EXPECT_EQ(trovanel_bridge_response_envelope_valid(nullptr), TROVANEL_ERR_NULL);
}

}  // namespace
