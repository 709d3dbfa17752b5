// The interpreter environment name, through the export.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "interpreter/venv_name.h"
#include "support/support.h"
#include "trovanel/trovanel.h"

namespace {

// Pins how an interpreter path becomes an environment name. Each table row goes through both the
// C++ function and the C export, so the two cannot drift apart. The remaining tests call the
// export with a buffer full of sentinels, where any stray write shows. There 0 means written, a
// positive code is the size needed and a negative one a refused argument.
constexpr char kSentinel = '\x5a';

struct VenvCase {
  const char* name;
  const char* path;
  const char* want;
};

// Most rows give the directory above bin, or the file's own directory when that is not bin:
// /usr/bin/python3 gives usr, /a/b/c gives b. With .venv above bin and a file name starting with
// python, the name is one step further up, proj in the first row; /.venv/bin/python has nothing
// there and keeps .venv.
const VenvCase kVenv[] = {
    {"ProjectVenv", "/home/u/proj/.venv/bin/python3", "proj"},
    {"ShortProjectVenv", "/proj/.venv/bin/python", "proj"},
    {"CondaEnv", "/opt/conda/envs/ml/bin/python", "ml"},
    {"EnvsAtTop", "/envs/e/bin/python3.11", "e"},
    {"PlainVenvDir", "/home/u/venv/bin/python", "venv"},
    {"NotPythonInVenv", "/home/u/proj/.venv/bin/pypy3", ".venv"},
    {"ThreeComponentVenv", "/.venv/bin/python", ".venv"},
    {"SystemBin", "/usr/bin/python3", "usr"},
    {"LocalBin", "/usr/local/bin/python3.12", "local"},
    {"NoBin", "/a/b/c", "b"},
    {"TrailingSlash", "/a/b/c/", "b"},
    {"DoubledSlashes", "//a//b", "a"},
    {"TwoComponentsTakeFirst", "bin/python", "bin"},
    {"OneComponent", "python3", ""},
    {"Empty", "", ""},
    {"OnlySlashes", "///", ""},
    {"BackslashesAreNotSeparators", "C:\\Python\\python.exe", ""},
    {"CaseSensitivePython", "/home/u/proj/.venv/bin/Python", ".venv"},
    {"CaseSensitiveBin", "/home/u/proj/.venv/Bin/python", "Bin"},
    {"VenvRuleBeforeEnvsRule", "/x/envs/.venv/bin/python", "envs"},
    {"VenvInsideEnvs", "/envs/p/.venv/bin/python", "p"},
    {"DotComponentsAreOrdinary", "/p/./bin/python", "."},
    {"RelativeVenv", "proj/.venv/bin/python3", "proj"},
    {"NonAscii", "/home/\xc3\xbc/pr\xc3\xb6j/.venv/bin/python", "pr\xc3\xb6j"},
};

class VenvNameTest : public testing::TestWithParam<VenvCase> {};
TEST_P(VenvNameTest, Derives) {
  const auto& c = GetParam();
  EXPECT_EQ(trovanel::interpreter::derive_venv_name(c.path), c.want);
  trovanel::testing_support::expect_text_export(
      [&](char* out, size_t cap) { return trovanel_interpreter_derive_venv_name(c.path, out, cap); },
      c.want);
}
INSTANTIATE_TEST_SUITE_P(Table, VenvNameTest, testing::ValuesIn(kVenv),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(VenvNameExportTest, ArgumentCodes) {
  std::array<char, 8> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_interpreter_derive_venv_name(nullptr, buf.data(), buf.size()), -1);
  EXPECT_EQ(trovanel_interpreter_derive_venv_name("/a/\xff/python", buf.data(), buf.size()), -2);
  // Checked after both calls, so neither refusal may touch the buffer.
  EXPECT_THAT(buf, testing::Each(kSentinel));
}

TEST(VenvNameExportTest, EmptyNameNeedsOneByte) {
  std::array<char, 4> buf;
  buf.fill(kSentinel);
  // An empty name is a valid result, not an error: it still needs one byte for the NUL, even when
  // asked with a cap of 0.
  EXPECT_EQ(trovanel_interpreter_derive_venv_name("python3", buf.data(), 0), 1);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_interpreter_derive_venv_name("python3", buf.data(), 1), 0);
  EXPECT_EQ(buf[0], '\0');
  // The byte after the cap must survive.
  EXPECT_EQ(buf[1], kSentinel);
}

}  // namespace
