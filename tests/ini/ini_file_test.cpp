/*
 * Feeds INI text held in memory to LoadBytes and checks either one looked-up value or the exact
 * error message. Two tables drive most of it: a ValueCase goes through load, section lookup, key
 * lookup and String(), while an ErrorCase must leave the result without a document. The single
 * tests cover what a table row cannot, such as entries created by a lookup, moving the document,
 * the cap on substitution growth and random input. Every test loads its own document, so no state
 * passes between them and their order does not matter.
 */
#include "ini/ini_file.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace tarn::ini {
namespace {

// ---- values: file text, then the value of one key after substitution -----

struct ValueCase {
  // Becomes the last part of the test name, so it may hold only letters, digits and underscores
  // and must be unique within its instantiation. The same label may appear again under another
  // prefix.
  std::string_view label;
  // The view is built from a plain literal and so ends at the first NUL byte. A hex escape also
  // swallows any hex digits after it, so a letter from a to f right behind one needs a split
  // literal.
  std::string_view text;
  std::string_view section;
  std::string_view key;
  // An empty string here fits both a key with an empty value and a key that is absent, because
  // GetKey creates a missing key with an empty value.
  std::string_view want;
};

std::string CaseName(const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.label); }

class IniValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(IniValue, Reads) {
  const ValueCase& c = GetParam();
  LoadResult loaded = LoadBytes(c.text);
  // Must stop the test on failure: the next line dereferences the optional document, which is
  // empty after a failed load.
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ(loaded.file->GetSection(c.section).GetKey(c.key).String(), c.want);
}

// How raw lines are cut up before keys and values matter. A byte order mark is dropped only at the
// very start; on the second line its three bytes become part of the key name, hence the odd lookup
// key in BomOnlyAtStart. Indentation does not continue a value: "  b = c" is a key of its own.
INSTANTIATE_TEST_SUITE_P(
    Lines, IniValue,
    ::testing::Values(
        ValueCase{"Plain", "[websocket]\nport = 8080\n", "websocket", "port", "8080"},
        ValueCase{"LastLineWithoutBreak", "[w]\nk = v", "w", "k", "v"},
        ValueCase{"CrLf", "[w]\r\nk = http://b\r\nz = 1\r\n", "w", "k", "http://b"},
        ValueCase{"Utf8Bom", "\xEF\xBB\xBF[w]\nk = v\n", "w", "k", "v"},
        ValueCase{"Utf16LeBomSkippedNotDecoded", "\xFF\xFE[w]\nk = v\n", "w", "k", "v"},
        ValueCase{"Utf16BeBomSkippedNotDecoded", "\xFE\xFF[w]\nk = v\n", "w", "k", "v"},
        ValueCase{"BomOnlyAtStart", "[w]\n\xEF\xBB\xBFk = v\n", "w", "\xEF\xBB\xBFk", "v"},
        ValueCase{
            "UnicodeSpacesTrimmed",
            "\xE3\x80\x80\xC2\xA0[w]\n\xE2\x80\x83\xE1\x9A\x80k\xE2\x80\xAF = \xC2\x85v\xE2\x80\xA8\xE2\x81\x9F\n", "w",
            "k", "v"},
        // A lone 0x85 or 0xA0 byte is not UTF-8 for a space: it stays.
        ValueCase{"RawHighBytesAreNotSpace", "[w]\nk = \xA0v\x85\n", "w", "k", "\xA0v\x85"},
        ValueCase{"BlankAndCommentLines", "\n \t\n# a = 1\n; b = 2\n[w]\n  # k = no\nk = v\n", "w", "k", "v"},
        ValueCase{"CommentedKeyIsAbsent", "[w]\n# k = 1\n", "w", "k", ""},
        ValueCase{"IndentedLineIsItsOwnKey", "[w]\nk = a\n  b = c\n", "w", "b", "c"}),
    CaseName);

// The name runs to the last closing bracket on the line, so "[a]b] tail" names "a]b" and the tail
// is dropped. Repeated headers add to the same section instead of replacing it. Keys above the
// first header land in DEFAULT, but a plain lookup in another section does not fall back to it;
// only a %(name)s reference does.
INSTANTIATE_TEST_SUITE_P(
    Sections, IniValue,
    ::testing::Values(ValueCase{"NameNotTrimmed", "[ w ]\nk = v\n", " w ", "k", "v"},
                      ValueCase{"SpacedNameIsAnotherSection", "[ w ]\nk = v\n", "w", "k", ""},
                      ValueCase{"NameIsCaseSensitive", "[W]\nk = v\n", "w", "k", ""},
                      ValueCase{"NameUpToLastBracket", "[a]b] tail\nk = v\n", "a]b", "k", "v"},
                      ValueCase{"TextAfterHeaderIgnored", "[w] junk ; note\nk = v\n", "w", "k", "v"},
                      ValueCase{"RepeatedHeaderContinues", "[w]\na = 1\n[x]\na = 2\n[w]\nb = 3\n", "w", "a", "1"},
                      ValueCase{"RepeatedKeyLastWins", "[w]\nk = 1\n[x]\n[w]\nk = 2\n", "w", "k", "2"},
                      ValueCase{"KeysBeforeHeaderAreDefault", "k = top\n[w]\n", "DEFAULT", "k", "top"},
                      ValueCase{"DefaultDoesNotStandIn", "k = top\n[w]\n", "w", "k", ""},
                      ValueCase{"DefaultHeaderContinues", "a = 1\n[w]\n[DEFAULT]\nb = 2\n", "DEFAULT", "b", "2"}),
    CaseName);

// A quoted name may hold delimiters and is trimmed after unquoting, so "\" a=b \"" gives "a=b". A
// key written as a dash is named by a counter, "#1", "#2" and so on, which restarts at each
// header, even one that reopens a section. That is why the second [w] in the last case overwrites
// "#1" with "b" rather than adding "#2".
INSTANTIATE_TEST_SUITE_P(
    KeyNames, IniValue,
    ::testing::Values(ValueCase{"InnerSpaces", "[w]\n my key \t= v\n", "w", "my key", "v"},
                      ValueCase{"ColonDelimiter", "[w]\nk: v\n", "w", "k", "v"},
                      ValueCase{"FirstDelimiterSplits", "[w]\na:b=c\n", "w", "a", "b=c"},
                      ValueCase{"DoubleQuoted", "[w]\n\" a=b \" = v\n", "w", "a=b", "v"},
                      ValueCase{"BackQuoted", "[w]\n`a:b` : v\n", "w", "a:b", "v"},
                      ValueCase{"TripleQuoted", "[w]\n\"\"\"a\"b\"\"\" = v\n", "w", "a\"b", "v"},
                      ValueCase{"TextBetweenQuoteAndDelimiter", "[w]\n\"k\" junk = v\n", "w", "k", "v"},
                      ValueCase{"DashKeysNumbered", "[w]\n- = a\n- = b\n", "w", "#2", "b"},
                      ValueCase{"DashCounterRestartsAfterHeader", "- = top\n[w]\n- = a\n[x]\n- = c\n", "x", "#1", "c"},
                      ValueCase{"DashCounterFromTopOfFile", "- = top\n- = next\n[w]\n", "DEFAULT", "#2", "next"},
                      ValueCase{"DashRepeatedSectionOverwrites", "[w]\n- = a\n[w]\n- = b\n", "w", "#1", "b"}),
    CaseName);

// For an unprotected value the comment is cut first and the quotes are stripped second. So
// "\"8080\" # port" becomes 8080, while 'a#b' is cut to 'a, whose lone quote then stays. Only
// backquotes and triple double quotes shield comment characters, and they close at their last
// occurrence: in """say "hi"""" the final three quotes close the value and the one before them
// belongs to it.
INSTANTIATE_TEST_SUITE_P(
    Values, IniValue,
    ::testing::Values(ValueCase{"Empty", "[w]\nk =\n", "w", "k", ""},
                      ValueCase{"EmptyAfterSpaces", "[w]\nk = \t \n", "w", "k", ""},
                      ValueCase{"InnerSpacesKept", "[w]\nk =  a  b  \n", "w", "k", "a  b"},
                      ValueCase{"DelimiterInValue", "[w]\nk = a=b:c\n", "w", "k", "a=b:c"},
                      ValueCase{"HashComment", "[w]\nk = abc # note\n", "w", "k", "abc"},
                      ValueCase{"SemicolonAnywhere", "[w]\nk = a;b\n", "w", "k", "a"},
                      ValueCase{"CommentLeavesEmpty", "[w]\nk = #x\n", "w", "k", ""},
                      ValueCase{"DoubleQuotesStripped", "[w]\nk = \"  a  \"\n", "w", "k", "  a  "},
                      ValueCase{"SingleQuotesStripped", "[w]\nk = 'a b'\n", "w", "k", "a b"},
                      ValueCase{"StripAfterComment", "[w]\nk = \"8080\" # port\n", "w", "k", "8080"},
                      ValueCase{"TripleSingleQuotesKept", "[w]\nk = '''a'''\n", "w", "k", "'''a'''"},
                      ValueCase{"InnerQuoteBlocksStrip", "[w]\nk = \"a\"b\"\n", "w", "k", "\"a\"b\""},
                      ValueCase{"LoneQuoteKept", "[w]\nk = \"\n", "w", "k", "\""},
                      ValueCase{"EmptyQuotes", "[w]\nk = ''\n", "w", "k", ""},
                      ValueCase{"QuotesDoNotProtectComment", "[w]\nk = 'a#b'\n", "w", "k", "'a"},
                      ValueCase{"BackquotesProtect", "[w]\nk = ` a # b; ` tail\n", "w", "k", " a # b; "},
                      ValueCase{"TripleQuotesProtect", "[w]\nk = \"\"\"a;b\"\"\" x\n", "w", "k", "a;b"},
                      ValueCase{"LastBackquoteCloses", "[w]\nk = `a`b`\n", "w", "k", "a`b"},
                      ValueCase{"TripleQuoteKeepsInnerQuotes", "[w]\nk = \"\"\"say \"hi\"\"\"\"\n", "w", "k",
                                "say \"hi\""}),
    CaseName);

// A backquote or triple quote left open on its first line takes the following lines verbatim, with
// their line breaks and trailing spaces. A header in there is only text, so "after" still belongs
// to [w] and not to [x]. On the closing line the last quote counts: "b`c` ; d" adds "b`c" and
// drops the rest.
INSTANTIATE_TEST_SUITE_P(
    MultiLine, IniValue,
    ::testing::Values(
        ValueCase{"Backquote", "[w]\nk = `one  \n  two\nend` # c\nz = 1\n", "w", "k", "one  \n  two\nend"},
        ValueCase{"TripleQuote", "[w]\nk = \"\"\"a\nb\"\"\"\n", "w", "k", "a\nb"},
        ValueCase{"KeepsCrLf", "[w]\r\nk = `a\r\nb` \r\n", "w", "k", "a\r\nb"},
        ValueCase{"InnerLinesArePlainText", "[w]\nk = `a\n[x]\n# c\nz`\nafter = 1\n", "w", "k", "a\n[x]\n# c\nz"},
        ValueCase{"SectionGoesOnAfter", "[w]\nk = `a\n[x]\nz`\nafter = 1\n", "w", "after", "1"},
        ValueCase{"LastQuoteOnClosingLine", "[w]\nk = `a\nb`c` ; d\n", "w", "k", "a\nb`c"}),
    CaseName);

// A trailing backslash joins the next line whatever it looks like, so a comment is kept as text
// and a header opens no section. The joined line is trimmed, but a space before the backslash
// stays. Comment and quote rules are not applied to the joined value: 'a; followed by b' gives
// 'a;b' with its quotes and semicolon.
INSTANTIATE_TEST_SUITE_P(
    Continuation, IniValue,
    ::testing::Values(ValueCase{"JoinsTrimmed", "[w]\nk = a\\\n   b  \n", "w", "k", "ab"},
                      ValueCase{"SpaceBeforeBackslashKept", "[w]\nk = a \\\n b\n", "w", "k", "a b"},
                      ValueCase{"Repeats", "[w]\nk = a\\\n b\\\n c\nz = 1\n", "w", "k", "abc"},
                      ValueCase{"TakesCommentLine", "[w]\nk = a\\\n# b\n", "w", "k", "a# b"},
                      ValueCase{"TakesHeaderLine", "[w]\nk = a\\\n[x]\nz = 1\n", "w", "k", "a[x]"},
                      ValueCase{"HeaderTakenStaysInSection", "[w]\nk = a\\\n[x]\nz = 1\n", "w", "z", "1"},
                      ValueCase{"BlankLineEnds", "[w]\nk = a\\\n\nb = 2\n", "w", "k", "a"},
                      ValueCase{"EndOfFileEnds", "[w]\nk = a\\", "w", "k", "a"},
                      ValueCase{"NoCommentOrQuoteRules", "[w]\nk = 'a;\\\nb'\n", "w", "k", "'a;b'"}),
    CaseName);

// References are resolved when the value is read, so a key defined further down is found. The own
// section is searched first, then DEFAULT, and a key that names itself goes straight to DEFAULT.
// The first name that cannot be found ends the work, leaving later references as they are. In the
// last case pass 1 turns %(b)s into %(c)s and pass 2 turns it back, so odd passes end on %(c)s; an
// even limit would change the expected text.
INSTANTIATE_TEST_SUITE_P(
    Substitution, IniValue,
    ::testing::Values(
        ValueCase{"SameSection", "[w]\nhost = h\nserver = http://%(host)s/x\n", "w", "server", "http://h/x"},
        ValueCase{"FromDefault", "host = d\n[w]\nserver = %(host)s\n", "w", "server", "d"},
        ValueCase{"SameSectionFirst", "host = d\n[w]\nhost = w\nserver = %(host)s\n", "w", "server", "w"},
        ValueCase{"DefinedLaterInFile", "[w]\nserver = %(host)s\nhost = h\n", "w", "server", "h"},
        ValueCase{"EveryOccurrence", "[w]\na = %(b)s-%(b)s\nb = x\n", "w", "a", "x-x"},
        ValueCase{"Chain", "[w]\na = %(b)s\nb = <%(c)s>\nc = z\n", "w", "a", "<z>"},
        ValueCase{"RawValueInserted", "[w]\na = %(b)s\nb = \"q\"\n", "w", "a", "q"},
        ValueCase{"MissingStopsAll", "[w]\nhost = h\ns = %(nope)s %(host)s\n", "w", "s", "%(nope)s %(host)s"},
        ValueCase{"OtherSectionNotSearched", "[x]\nhost = h\n[w]\ns = %(host)s\n", "w", "s", "%(host)s"},
        ValueCase{"SelfGoesToDefault", "server = base\n[w]\nserver = %(server)s/api\n", "w", "server", "base/api"},
        ValueCase{"SelfWithoutDefaultStays", "[w]\nserver = %(server)s/api\n", "w", "server", "%(server)s/api"},
        ValueCase{"NotReferences", "[w]\nb = B\na = %()s %(b) %b 100%\n", "w", "a", "%()s %(b) %b 100%"},
        ValueCase{"LeftmostSkipsNonMatch", "[w]\nb = B\na = %(a)x %(b)s\n", "w", "a", "%(a)x B"},
        ValueCase{"NameRunsToFirstParen", "[w]\nb = B\na = %(x%(b)s\n", "w", "a", "%(x%(b)s"},
        // b and c refer to each other: the 99th pass leaves c's reference.
        ValueCase{"AtMost99Passes", "[w]\na = %(b)s\nb = %(c)s\nc = %(b)s\n", "w", "a", "%(c)s"}),
    CaseName);

TEST(IniReader, NumberAfterSubstitution) {
  LoadResult loaded = LoadBytes("[w]\nbase = 80\nport = %(base)s80\nbad = 80 80\n");
  ASSERT_TRUE(loaded) << loaded.error;
  Section& w = loaded.file->GetSection("w");
  // "%(base)s80" first becomes "8080" and is then read as one number, so substitution has to come
  // before parsing.
  EXPECT_EQ(w.GetKey("port").Int64().value, 8080);
  EXPECT_EQ(w.GetKey("bad").Int64().value, 0);
  // A malformed number and a missing key both read as 0, so the value alone does not tell them
  // apart.
  EXPECT_EQ(w.GetKey("missing").Int64().value, 0);
}

TEST(IniReader, LookupsCreateMissingEntries) {
  LoadResult loaded = LoadBytes("[w]\nk = v\n");
  ASSERT_TRUE(loaded) << loaded.error;
  File& file = *loaded.file;
  // The Find calls return null and create nothing, so each must run before the Get call for the
  // same name, which adds the entry.
  EXPECT_EQ(file.FindSection("x"), nullptr);
  Section& x = file.GetSection("x");
  // Comparing addresses shows that the second lookup returns the section made by the first, not
  // another new one.
  EXPECT_EQ(&file.GetSection("x"), &x);
  EXPECT_EQ(x.FindKey("k"), nullptr);
  EXPECT_EQ(x.GetKey("k").RawValue(), "");
  EXPECT_NE(x.FindKey("k"), nullptr);
  EXPECT_EQ(file.GetSection("w").GetKey("k").RawValue(), "v");
}

// The document moves out of the load result; substitution must still find
// DEFAULT through the moved-to document.
TEST(IniReader, SubstitutionSurvivesMove) {
  LoadResult loaded = LoadBytes("host = h\n[w]\ns = %(host)s\n");
  ASSERT_TRUE(loaded) << loaded.error;
  File moved = std::move(*loaded.file);
  // Destroys the old document, so that a section still pointing back to it could not pass by
  // reading what the move left behind.
  loaded.file.reset();
  EXPECT_EQ(moved.GetSection("w").GetKey("s").String(), "h");
}

// Each pass doubles a self-referring DEFAULT value; the growth stops at the cap.
TEST(IniReader, SubstitutionGrowthIsCapped) {
  // The stored value is 10 characters, two references of 5. Replacing both gives 20, then 40, so
  // the limit on passes alone would not keep the size in bounds.
  LoadResult loaded = LoadBytes("a = %(a)s%(a)s\n");
  ASSERT_TRUE(loaded) << loaded.error;
  const std::string value = loaded.file->GetSection("DEFAULT").GetKey("a").String();
  EXPECT_LE(value.size(), kMaxSubstitutedSize);
  // The lower bound shows that growth stopped at the last doubling that fits, instead of the value
  // being emptied or left unexpanded.
  EXPECT_GT(value.size(), kMaxSubstitutedSize / 2);
}

// ---- failures: file text, then the message byte for byte -------------------

struct ErrorCase {
  std::string_view label;
  std::string_view text;
  // Compared as a whole, including the line break that several messages carry over from the
  // offending line.
  std::string_view want;
};

// A second name function is needed because the info type is tied to the parameter type.
std::string ErrorName(const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); }

class IniError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(IniError, Fails) {
  const ErrorCase& c = GetParam();
  LoadResult loaded = LoadBytes(c.text);
  EXPECT_FALSE(loaded.file.has_value());
  EXPECT_EQ(loaded.error, c.want);
}

// Messages quote the offending line without its indentation but with its own line break, if it has
// one. The break also counts towards the length that lets three quotes open a key: "\"\"\"=1\n"
// has six characters and reads as an empty quoted name, while "\"\"\"\"=v\n" has seven and lacks
// its closing triple. An unclosed value reports its first and last line in escaped form; the last
// is empty when the text ends with a break.
INSTANTIATE_TEST_SUITE_P(
    Syntax, IniError,
    ::testing::Values(
        ErrorCase{"UnclosedSection", "[websocket]\nport = 1\n  [other\nk = v\n", "unclosed section: [other\n"},
        ErrorCase{"UnclosedSectionCrLf", "[w\r\n", "unclosed section: [w\r\n"},
        ErrorCase{"UnclosedSectionLastLine", "[w", "unclosed section: [w"},
        ErrorCase{"EmptySectionName", "[] # none\n", "empty section name"},
        ErrorCase{"NoDelimiter", "[websocket]\nport = 1\n[x]\n\t junk line\n",
                  "key-value delimiter not found: junk line\n"},
        ErrorCase{"IndentedContinuationWithoutDelimiter", "[w]\nk = a\n  b\n", "key-value delimiter not found: b\n"},
        ErrorCase{"NoDelimiterAfterQuotedName", "[w]\n`a=b` v\n", "key-value delimiter not found: `a=b` v\n"},
        ErrorCase{"EmptyKeyName", "[w]\n = v\n", "error creating new key: empty key name"},
        ErrorCase{"EmptyQuotedKeyName", "[w]\n\" \t\" = v\n", "error creating new key: empty key name"},
        // Three double quotes open a key name only on a line of seven or more.
        ErrorCase{"SixCharsTripleQuoteIsSingle", "\"\"\"=1\n", "error creating new key: empty key name"},
        ErrorCase{"SevenCharsTripleQuote", "\"\"\"\"=v\n", "missing closing key quote: \"\"\"\"=v\n"},
        ErrorCase{"MissingKeyQuote", "[w]\n\"abc = v\n", "missing closing key quote: \"abc = v\n"},
        ErrorCase{"MissingTripleKeyQuote", "\"\"\"ab\" = v\n", "missing closing key quote: \"\"\"ab\" = v\n"},
        ErrorCase{"MissingBackKeyQuote", "`abc = v", "missing closing key quote: `abc = v"},
        ErrorCase{"OpenValueToEndWithBreak", "[w]\nk = `abc\ndef\n",
                  "missing closing key quote from \"`abc\\n\" to \"\""},
        ErrorCase{"OpenValueToLastLine", "[w]\r\nk = \"\"\"a\"b\r\nlast",
                  "missing closing key quote from \"\\\"\\\"\\\"a\\\"b\\r\\n\" to \"last\""},
        ErrorCase{"OpenValueAtEnd", "k = `", "missing closing key quote from \"`\" to \"\""},
        ErrorCase{"OpenValueQuoting", "k = `a\\\t\x01\x7f\xff\xC2\xA0\xC3\xA9\xE2\x80\x8B\n",
                  "missing closing key quote from \"`a\\\\\\t\\x01\\x7f\\xff\\u00a0\xC3\xA9\\u200b\\n\" to \"\""}),
    ErrorName);

// Arbitrary bytes, weighted towards the dialect's own characters, give a
// document or a message and never a crash or a hang.
TEST(IniReader, ArbitraryBytesGiveDocumentOrMessage) {
  // The literal is split after \xFF because the letters a and b are hex digits and would otherwise
  // be read as part of that escape.
  constexpr std::string_view kAlphabet =
      "[]=:#;`\"'\\%()s-\n\r \t\xEF\xBB\xBF\xC2\xA0\xFF"
      "abDEFAULT";
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 63, so the empty document is covered too.
    std::string text(rng() % 64, '\0');
    // About one byte in eight is drawn from the full byte range, which brings in NUL and broken
    // UTF-8.
    for (char& ch : text) ch = (rng() % 8 == 0) ? static_cast<char>(rng()) : kAlphabet[rng() % kAlphabet.size()];
    LoadResult loaded = LoadBytes(text);
    if (!loaded) {
      EXPECT_FALSE(loaded.error.empty()) << text;
      continue;
    }
    for (std::string_view name : {"DEFAULT", "a", "b"}) {
      Section& section = loaded.file->GetSection(name);
      // Int64 runs substitution as well as number parsing, so reference cycles formed by chance
      // are exercised here. The result is dropped because only returning at all matters.
      for (std::string_view key : {"a", "b", "s", "#1"}) (void)section.GetKey(key).Int64();
    }
  }
}

}  // namespace
}  // namespace tarn::ini
