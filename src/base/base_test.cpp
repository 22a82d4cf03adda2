/*
 * Pins down the exact results of the base helpers: error wrapping, formatting, UTF-8, control
 * characters, logging, fault guarding, owned C pointers and runtime library loading. Most tests
 * walk a table of inputs and expected strings. The fault and log tests point the shared log output
 * at a temporary file, detach it again and only then read the file back. The library test needs
 * libz.so.1 on the machine that runs it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/dynlib.h"
#include "base/error.h"
#include "base/fault.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_c_ptr.h"
#include "base/utf8.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Is() matches on which sentinel an error carries, so each test error needs its own object
// whatever its text says.
const Sentinel ErrTest{"test: sentinel"};
const Sentinel ErrOther{"test: other"};

TEST(Error, WrapKeepsCauseAndSentinel) {
  // Each Wrap puts its context and ": " in front, outermost first, and the sentinel survives both
  // layers.
  Error e = Wrap("auth: login", Wrap("refresh", ErrTest.error()));
  EXPECT_EQ(e.message(), "auth: login: refresh: test: sentinel");
  EXPECT_TRUE(Is(e, ErrTest));
  EXPECT_FALSE(Is(e, ErrOther));
  EXPECT_FALSE(Is(Error("test: sentinel"), ErrTest)) << "identity, not text";
  EXPECT_EQ(fmt::format("x: {}", Errorf("dial {}", "ws://h")), "x: dial ws://h");

  // A tagged error shows its own message in place of the sentinel's text, yet still answers to
  // Is().
  Error tagged = Wrap("dial ws://h", Error::Tagged("Connection refused", ErrTest));
  EXPECT_EQ(tagged.message(), "dial ws://h: Connection refused") << "its own text";
  EXPECT_TRUE(Is(tagged, ErrTest));
}

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"héllo €", "\"héllo €\""},
      {"😀\xEF\xB8\x8F", "\"😀\xEF\xB8\x8F\""},   // emoji + VS16 stay
      {"\xE2\x80\x8D", R"("\u200d")"},          // ZWJ is a format char
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xff", R"("\xff")"},                    // invalid byte
      {"\xC3", R"("\xc3")"},                    // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Format, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {412300us, "412.3ms"},
      {300ms, "300ms"},
      {299999999ns, "299.999999ms"},
      {1s, "1s"},
      {5min, "5m0s"},
      {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // 3723500ms is 3600s + 120s + 3.5s, hence 1h2m3.5s. The last row is the one int64 value whose
  // magnitude doesn't fit in int64, so simply negating it would overflow.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Format, Float) {
  struct Case {
    double f;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {8.0, "8"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-3.25, "-3.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456789.125, "123456789.125"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  // The rows fix both ends of plain notation: 1e20 is written out but 1e21 takes an exponent, and
  // 0.0001 is written out but 0.00001 isn't. Negative zero keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.f), c.want) << c.want;
}

TEST(Utf8, DecodeCountAndRoundTrip) {
  // One character each of 1, 2, 3 and 4 bytes in UTF-8, so every sequence length is covered.
  std::string s = "aé€😀";
  EXPECT_EQ(utf8::RuneCount(s), 4u);
  EXPECT_EQ(utf8::ToRunes(s), std::u32string(U"aé€😀"));
  EXPECT_EQ(utf8::FromRunes(utf8::ToRunes(s)), s);
  EXPECT_EQ(utf8::DecodeLast(s).first, U'😀');
  // The second value is the number of bytes the rune takes up, not a position.
  EXPECT_EQ(utf8::DecodeLast(s).second, 4u);
  // Invalid bytes count one each and decode as U+FFFD.
  EXPECT_EQ(utf8::RuneCount("a\xff\xC3"), 3u);
  EXPECT_FALSE(utf8::Valid("a\xff"));
  EXPECT_FALSE(utf8::Valid("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(utf8::Valid("\xC0\x80"));      // overlong
  EXPECT_TRUE(utf8::Valid(s));
}

TEST(Text, StripAndShowControls) {
  struct Case {
    std::string in, stripped, shown;
  };
  // A backslash before n is doubled for the terminal, so that typed "\n" can't be mistaken for a
  // shown newline; before b it stays single. An invalid byte becomes U+FFFD when stripped but
  // keeps its value as \xff when shown. That row's literal is split because the hex escape would
  // otherwise swallow the b.
  const Case cases[] = {
      {"hello", "hello", "hello"},
      {"x\ntouch pwned\n", "xtouch pwned", "x\\ntouch pwned\\n"},
      {"\ntouch pwned\r\t", "touch pwned", "\\ntouch pwned\\r\\t"},
      {"a\nb\rc\td", "abcd", "a\\nb\\rc\\td"},
      {std::string("a\0b", 3), "ab", "a\\x00b"},
      {"\x1b]0;title\x07", "]0;title", "\\e]0;title\\x07"},
      {"\x1b[2J", "[2J", "\\e[2J"},
      {"\u0085next\u009b", "next", "\\x85next\\x9b"},
      {"abc\u202Efed", "abcfed", "abc\\u{202E}fed"},
      {"\u2066x\u2069\u200Fy\u200E\u061C", "xy", "\\u{2066}x\\u{2069}\\u{200F}y\\u{200E}\\u{061C}"},
      {"caf\u00e9 \U0001F44D", "caf\u00e9 \U0001F44D", "caf\u00e9 \U0001F44D"},
      {"a\xff"
       "b",
       "a\uFFFDb", "a\\xffb"},
      {"path\\name", "path\\name", "path\\\\name"},
      {"a\\b", "a\\b", "a\\b"},
      {"\\n", "\\n", "\\\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::StripControls(c.in), c.stripped) << Quote(c.in);
    EXPECT_EQ(text::ForTerminal(c.in), c.shown) << Quote(c.in);
  }
}

TEST(Utf8, CaseMappingBeyondAscii) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"Hello", "hello", "HELLO"},
      {"ÉCOLE", "école", "ÉCOLE"},
      {"Straße", "straße", "STRAßE"},  // simple mapping keeps ß
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ"},
      {"Дом", "дом", "ДОМ"},
      {"ĀāĂă", "āāăă", "ĀĀĂĂ"},  // alternating Latin Extended-A
      {"Ǆ", "ǆ", "Ǆ"},
      {"𐐀", "𐐨", "𐐀"},  // Deseret, outside the BMP
      {"中文 123", "中文 123", "中文 123"},
  };
  // Mapping goes rune by rune without regard to context: the last Σ becomes σ, not the word-final
  // ς, and ß has no single-rune partner here.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(utf8::ToUpper(c.in), c.upper) << c.in;
  }
  EXPECT_TRUE(utf8::EqualFold("Disfluency", "DISFLUENCY"));
  EXPECT_TRUE(utf8::EqualFold("ÉTÉ", "été"));
  EXPECT_FALSE(utf8::EqualFold("disfluency", "disfluencies"));
}

TEST(Fault, GuardLogsTheFaultWithItsStackAndReturnsIt) {
  std::FILE* f = std::tmpfile();
  SetLogOutput(f);
  auto ok = Guard("pump", [] {});
  auto std_fault = Guard("session", [] { throw std::runtime_error("status shell gone"); });
  // An int carries no what(), so the report falls back to a fixed text.
  auto other_fault = Guard("injector", [] { throw 42; });
  // Detach the log before the file is closed, or later log lines would go to a closed stream.
  SetLogOutput(nullptr);
  std::rewind(f);
  std::string log;
  // c is an int so that EOF stays distinct from a 0xFF byte.
  for (int c; (c = std::fgetc(f)) != EOF;) log.push_back(static_cast<char>(c));
  std::fclose(f);

  EXPECT_TRUE(ok.has_value());
  ASSERT_FALSE(std_fault.has_value());
  EXPECT_EQ(std_fault.error().message(), "status shell gone");
  ASSERT_FALSE(other_fault.has_value());
  EXPECT_EQ(other_fault.error().message(), "unknown fault");

  auto first = log.find("[lifecycle] session panic recovered: status shell gone\n");
  auto second = log.find("[lifecycle] injector panic recovered: unknown fault\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  // The stack trace follows each report: frames between the two lines.
  auto trace = log.substr(first, second - first);
  // The report line supplies one of the three newlines, so at least two lines of stack must follow
  // it.
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 3) << trace;
  EXPECT_EQ(log.find("pump"), std::string::npos) << "a clean run logs nothing";
}

TEST(Log, PrefixAndDiscard) {
  std::FILE* f = std::tmpfile();
  SetLogOutput(f);
  Logf("[lifecycle] {}", "one");
  SetLogDiscard(true);
  LogLine("dropped");
  SetLogDiscard(false);
  // This line brings its own newline and the one before brought none; the size check below holds
  // only if both end in exactly one.
  LogLine("two\n");
  SetLogOutput(nullptr);
  std::rewind(f);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string out(buf, n);
  // "YYYY/MM/DD HH:MM:SS [lifecycle] one\nYYYY/MM/DD HH:MM:SS two\n"
  ASSERT_EQ(out.size(), size_t{2} * 20 + std::string("[lifecycle] one\ntwo\n").size()) << out;
  // The time stamp takes 10 + 1 + 8 characters and a space, 20 in all, and "[lifecycle] one\n" is
  // the next 16.
  EXPECT_EQ(out.substr(20, 16), "[lifecycle] one\n");
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[10], ' ');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out.substr(out.size() - 4), "two\n");
}

}  // namespace
}  // namespace base

namespace {
// The release function is a template argument and carries no state, so it counts in a global.
int g_freed = 0;
void countFree(int* p) {
  ++g_freed;
  delete p;
}
}  // namespace

TEST(UniqueCPtr, ReleasesOnceAndNeverNull) {
  // The count outlives a run, so a repeated run has to start from zero.
  g_freed = 0;
  {
    base::UniqueCPtr<int, countFree> a(new int(1));
    base::UniqueCPtr<int, countFree> empty;
    auto moved = std::move(a);
    auto adopted = base::AdoptC<countFree>(new int(2));
    adopted.reset();
    // Only adopted has been released so far: the move handed the first int on without freeing it.
    EXPECT_EQ(g_freed, 1);
  }
  // Leaving the scope frees moved alone. The moved-from a and the empty pointer don't reach
  // countFree, which would have pushed the count past 2.
  EXPECT_EQ(g_freed, 2);
  // A release function that returns a status, as fclose does.
  base::UniqueCPtr<std::FILE, [](std::FILE* f) { return std::fclose(f); }> f(std::tmpfile());
  EXPECT_NE(f, nullptr);
}

TEST(DynamicLibrary, BindsByNameAndNamesWhatIsMissing) {
  auto missing = base::DynamicLibrary::Open("libkelo-none.so.9");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; what follows is left open and printed if the test
  // fails.
  EXPECT_EQ(missing.error().message().rfind("load libkelo-none.so.9: ", 0), 0u)
      << missing.error().message();

  auto z = base::DynamicLibrary::Open("libz.so.1");
  ASSERT_TRUE(z) << z.error().message();
  const char* (*version)() = nullptr;
  // Bind takes the pointer by reference and fills it in; whether the names were found is asked
  // once, through Complete, before a pointer is called.
  z->Bind(version, "zlibVersion");
  ASSERT_TRUE(z->Complete());
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version()[0], '1');

  int (*absent)(int) = nullptr;
  void (*alsoAbsent)() = nullptr;
  z->Bind(absent, "kelo_no_such_function");
  z->Bind(alsoAbsent, "kelo_nor_this");
  // Two names are missing, and the error gives the first one bound.
  auto ok = z->Complete();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "load libz.so.1: kelo_no_such_function is missing");
}
