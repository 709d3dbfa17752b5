// The library as a host sees it: the exported names, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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
