#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/dotenv/dotenv.hpp"
#include "tests/dotenv/properties.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::string_literals;
using Pairs = std::vector<dotenv::Assignment>;

// `piece` repeated `n` times, built by doubling so that large inputs are quick to make.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out(piece);
  out.reserve(piece.size() * n);
  while (out.size() * 2 <= piece.size() * n) out += out;
  out.append(out.data(), piece.size() * n - out.size());
  return out;
}

struct ParseCase {
  std::string input;
  std::optional<Pairs> want;  ///< nullopt: a syntax error
};

void expectParses(const std::vector<ParseCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = dotenv::Parse(cases[i].input);
    if (!cases[i].want) {
      EXPECT_FALSE(got.has_value()) << "case " << i << " should fail: " << cases[i].input;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "case " << i << ": " << cases[i].input << " -> "
                                 << got.error().Message();
    EXPECT_EQ(*got, *cases[i].want) << "case " << i << ": " << cases[i].input;
  }
}

TEST(Parse, LinesNamesAndSeparators) {
  expectParses({
      {"", Pairs{}},
      {"\n \t\n# comment\n   # indented comment = 1\n", Pairs{}},
      {"A=1", Pairs{{"A", "1"}}},
      {"A:1\nB = 2\nC\t:\t3", Pairs{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"export A=1\nexport\t  B=2", Pairs{{"A", "1"}, {"B", "2"}}},
      {"export=1\nexportA=2\nexport = 3", Pairs{{"export", "3"}, {"exportA", "2"}}},
      {"a.b_C9=x\n9lives=y\n_=z", Pairs{{"a.b_C9", "x"}, {"9lives", "y"}, {"_", "z"}}},
      {"A=1\nB=2\nA=3", Pairs{{"A", "3"}, {"B", "2"}}},
      {"A=1\r\nB='x\r\ny'\r\n\r\nC=\"p\r\nq\"\r\n",
       Pairs{{"A", "1"}, {"B", "x\ny"}, {"C", "p\nq"}}},
      {"A=x\ry", Pairs{{"A", "x\ry"}}},  // a lone CR is an ordinary character
      {"\xEF\xBB\xBF"
       "A=1",
       Pairs{{"A", "1"}}},
      {"A=", Pairs{{"A", ""}}},
      {"A-B=1", std::nullopt},
      {"A B=1", std::nullopt},
      {"=1", std::nullopt},
      {"A", std::nullopt},
      {"A=1\nexport B\n", std::nullopt},
      {"\xC3\xA9=1", std::nullopt},
      {"A\0=1"s, std::nullopt},
      {"A=1\n-\n", std::nullopt},
  });
}

TEST(Parse, Values) {
  expectParses({
      // Unquoted: comment from the last "#" after a blank, blanks trimmed.
      {"A=a #b #c", Pairs{{"A", "a #b"}}},
      {"A=  a  b \t", Pairs{{"A", "a  b"}}},
      {"A=a\t# c", Pairs{{"A", "a"}}},
      {"A=a#b", Pairs{{"A", "a#b"}}},
      {"A=#b", Pairs{{"A", "#b"}}},
      {"A=a\\b 'c\" d", Pairs{{"A", "a\\b 'c\" d"}}},
      // Single quotes: literal, multi-line, an escaped quote does not close.
      {"A='x $B \\n #c'", Pairs{{"A", "x $B \\n #c"}}},
      {"A='it\\'s'", Pairs{{"A", "it\\'s"}}},
      {"A='l1\nl2'\nB=2", Pairs{{"A", "l1\nl2"}, {"B", "2"}}},
      {"A='x' # note\nB=' y '", Pairs{{"A", "x"}, {"B", " y "}}},
      {"A=''", Pairs{{"A", ""}}},
      // Double quotes: \n \r, other escapes drop the backslash, multi-line.
      {R"(A="a\nb\rc")", Pairs{{"A", "a\nb\rc"}}},
      {R"(A="\t\\\"q\"")", Pairs{{"A", "t\\\"q\""}}},
      {"A=\"l1\nl2 # not a comment\"", Pairs{{"A", "l1\nl2 # not a comment"}}},
      {R"(A="x" trailing text)", Pairs{{"A", "x"}}},
      // Unterminated quotes, also on the last line after good lines.
      {"A=1\nB='x", std::nullopt},
      {"A=1\nB=\"x", std::nullopt},
      {R"(A="x\")", std::nullopt},
      {R"(A='x\')", std::nullopt},
      // A value that the environment cannot hold.
      {"A=a\0b"s, std::nullopt},
      {"A='\0'"s, std::nullopt},
      {"# \0 in a comment\nA=1"s, Pairs{{"A", "1"}}},
      // Bytes that are not UTF-8 are kept as they are.
      {"A=\xFF\xFE\x80 x", Pairs{{"A", "\xFF\xFE\x80 x"}}},
  });
}

TEST(Parse, References) {
  // A variable the file never sets, though the environment has it: the file does not see it.
  testsupport::ScopedEnv outside("DOTENV_TEST_OUTSIDE", "outside");
  ASSERT_STREQ(std::getenv("DOTENV_TEST_OUTSIDE"), "outside");
  expectParses({
      {"B=1\nA=$B-${B}-$B_x", Pairs{{"B", "1"}, {"A", "1-1-x"}}},
      {"B=1\nA=\"[$B]\"", Pairs{{"B", "1"}, {"A", "[1]"}}},
      {"A=$B\nB=1", Pairs{{"A", ""}, {"B", "1"}}},
      {"A=[$UNKNOWN][${UNKNOWN}]", Pairs{{"A", "[][]"}}},
      {"A=$DOTENV_TEST_OUTSIDE", Pairs{{"A", ""}}},
      {"A=1\nA=${A}2\nA=$A$A", Pairs{{"A", "1212"}}},
      {"B=1\nA=\\$B \\${B}", Pairs{{"B", "1"}, {"A", "$B ${B}"}}},
      {"B=1\nA=\"\\$B\"", Pairs{{"B", "1"}, {"A", "$B"}}},
      {"B=1\nA=\"\\\\$B\"", Pairs{{"B", "1"}, {"A", "$B"}}},  // "\\" then "\$B"
      {"B=1\nA='$B'", Pairs{{"B", "1"}, {"A", "$B"}}},
      {"b=1\nA=$b ${b} ${B $ $$ ${", Pairs{{"b", "1"}, {"A", "$b ${b} ${B $ $$ ${"}}},
      {"B=x\nA=${B}}$B{", Pairs{{"B", "x"}, {"A", "x}x{"}}},
      {"B=1\nA=a\\$", Pairs{{"B", "1"}, {"A", "a$"}}},
      {"B=#1\nA=$B #c", Pairs{{"B", "#1"}, {"A", "#1"}}},
  });
}

TEST(Parse, ErrorsNameTheLineNotTheValue) {
  auto got = dotenv::Parse("A=1\nPASSWORD='secret\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "line 2: unterminated single-quoted value of PASSWORD");
}

// Hostile input: each must end quickly with the rules' outcome.
TEST(Parse, HostileInput) {
  // References that double a value on every line would need 2^60 bytes.
  std::string doubling = "A=" + std::string(1 << 20, 'x') + "\n";
  for (int i = 0; i < 60; ++i) doubling += "A=$A$A\n";
  EXPECT_FALSE(dotenv::Parse(doubling).has_value());

  // One line full of references to a large value.
  const std::string wide = "A=" + std::string(1 << 20, 'x') + "\nB=" + repeat("$A", 200000);
  EXPECT_FALSE(dotenv::Parse(wide).has_value());

  // A 24 MB line full of comment markers: only the text from the last one goes.
  const std::string markers = repeat(" #x", 8 << 20);
  auto c = dotenv::Parse("A=v" + markers + " #last");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(c->size(), 1u);
  EXPECT_TRUE(c->front().second == "v" + markers);  // not printed: 24 MB

  // Backslashes before every quote: an opening quote that never closes.
  const std::string escapes = "A='" + repeat("\\'", 1 << 20);
  EXPECT_FALSE(dotenv::Parse(escapes).has_value());
}

// Random input, the same on every run: no crash, and whatever parses keeps the reader's
// promises (tests/dotenv/properties.hpp: valid unique names, no NUL, the assignments written
// back out parse to the same assignments). Random bytes rarely parse, so most inputs are built
// from the pieces that the grammar gives a meaning to.
TEST(Parse, RandomInputKeepsItsPromises) {
  std::mt19937 rng(7);
  auto pick = [&](const auto& pieces) { return pieces[rng() % std::size(pieces)]; };

  for (int round = 0; round < 200; ++round) {
    std::string junk(4096, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    if (round % 2 == 0) junk.insert(0, "A=");
    auto broken = dotenvtest::CheckParse(junk);
    EXPECT_FALSE(broken) << "random bytes, round " << round << ": " << *broken;
  }

  const std::string_view names[] = {"A", "B", "b", "A_1", "a.b", "9x", "export", "_"};
  const std::string_view starts[] = {"", "", "export ", " ", "\t", "#", "export\t"};
  const std::string_view separators[] = {"=", ":", " = ", "\t:", "=  "};
  const std::string_view pieces[] = {
      "x",    "y z",  " ",  "\t",   "'",    "\"",  "\\",
      "\\'",  "\\\"", "$",  "$A",   "${B}", "${",  "}",
      "#",    " #",   "\n", "\r\n", "\r",   "\\n", "\\$",
      "\\\\", "\xff", "=",  "é",    "$b",   "${A", std::string_view("\0", 1),
      "$$",   "\\r"};
  int parsed = 0;
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    for (int line = 0, lines = 1 + static_cast<int>(rng() % 6); line < lines; ++line) {
      input += pick(starts);
      input += pick(names);
      input += pick(separators);
      for (int n = static_cast<int>(rng() % 8); n > 0; --n) input += pick(pieces);
      input += rng() % 4 == 0 ? "\r\n" : "\n";
    }
    bool ok = false;
    auto broken = dotenvtest::CheckParse(input, &ok);
    EXPECT_FALSE(broken) << "round " << round << ": " << *broken << "\ninput:\n" << input;
    parsed += ok ? 1 : 0;
  }
  // Enough inputs parse for the promises to be tested, and enough fail for the errors to be.
  EXPECT_GT(parsed, kRounds / 5);
  EXPECT_LT(parsed, kRounds * 4 / 5);
}

using testsupport::ScopedEnv;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class LoadTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& content) {
    auto file = dir_.path() / ".env";
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  testsupport::TempDir dir_;
  ScopedEnv env_;
};

TEST_F(LoadTest, SetsOnlyVariablesTheEnvironmentLacks) {
  env_.Set("DOTENV_TEST_EMPTY", "");
  env_.Set("DOTENV_TEST_SET", "from env");
  env_.Set("DOTENV_TEST_NEW", std::nullopt);
  auto file = write(
      "DOTENV_TEST_EMPTY=file\nDOTENV_TEST_SET=file\nDOTENV_TEST_NEW=first\n"
      "DOTENV_TEST_NEW=\"multi\nline\"\n");
  auto loaded = dotenv::Load(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(env("DOTENV_TEST_EMPTY"), "");
  EXPECT_EQ(env("DOTENV_TEST_SET"), "from env");
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "multi\nline");
}

TEST_F(LoadTest, AnyFailureAppliesNothing) {
  env_.Set("DOTENV_TEST_NEW", std::nullopt);
  const std::vector<std::string> bad = {
      "DOTENV_TEST_NEW=1\nLAST='unterminated",
      "DOTENV_TEST_NEW=1\nBAD NAME=2\n",
      "DOTENV_TEST_NEW=1\nNUL=a\0b\n"s,
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(dotenv::Load(write(bad[i])).has_value()) << "case " << i;
    EXPECT_EQ(env("DOTENV_TEST_NEW"), std::nullopt) << "case " << i;
  }
}

TEST_F(LoadTest, MissingOrUnusableFiles) {
  EXPECT_FALSE(dotenv::Load(dir_.path() / "absent").has_value());
  EXPECT_FALSE(dotenv::Load(dir_.path()).has_value());  // a directory

  // A FIFO would block a plain open until a writer comes.
  auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(dotenv::Load(fifo).has_value());

  // Larger than the limit (a sparse file, nothing is written).
  auto huge = write("");
  std::filesystem::resize_file(huge, dotenv::kMaxFileSize + 1);
  auto got = dotenv::Load(huge);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("larger than"), std::string::npos);

  if (::geteuid() != 0) {
    auto locked = write("DOTENV_TEST_NEW=1\n");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_FALSE(dotenv::Load(locked).has_value());
  }
}

TEST_F(LoadTest, LargeFiles) {
  env_.Set("DOTENV_TEST_BIG", std::nullopt);
  env_.Set("DOTENV_TEST_L0", std::nullopt);
  env_.Set("DOTENV_TEST_L199999", "kept");

  // One 50 MB value.
  const std::size_t big = 50u << 20;
  auto loaded = dotenv::Load(write("DOTENV_TEST_BIG='" + std::string(big, 'v') + "'\n"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(env("DOTENV_TEST_BIG").value_or("").size(), big);

  // 200,000 lines, one distinct name each; first a syntax error at the end, then without it.
  std::string lines;
  for (int i = 0; i < 200000; ++i) {
    lines += "DOTENV_TEST_L" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  }
  EXPECT_FALSE(dotenv::Load(write(lines + "broken line\n")).has_value());
  EXPECT_EQ(env("DOTENV_TEST_L0"), std::nullopt);
  loaded = dotenv::Load(write(lines));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(env("DOTENV_TEST_L0"), "v0");
  EXPECT_EQ(env("DOTENV_TEST_L123456"), "v123456");
  EXPECT_EQ(env("DOTENV_TEST_L199999"), "kept");
}

}  // namespace
