// The text helpers under the link parsers: base64, percent and form decoding, trimming,
// line breaks and UTF-8 repair.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sources/parsers_text.h"

namespace larkway::sources {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

TEST(Base64Lenient, DecodesEveryAcceptedShape) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},  // padding added by the length rule
        {"aGVsbA", "hell"},    // two data characters closed by two "="
        {"  aGVsbG8=\r\n", "hello"},
        {"aGVsbG8=\xC2\xA0", "hello"},  // a no-break space is white space, trimmed first
        {"+/8=", "\xFB\xFF"},
        {"-_8", "\xFB\xFF"},     // URL-safe alphabet, no padding
        {"aGV*sbG8=", "hello"},  // stray characters skipped (the length still counts them)
        {"=Y=Q==", "a"},         // "=" before two data characters is skipped
        {"YQ==YQ==", "a"},       // data after a closing padding run is not read
        {"", ""},
        {"====", ""},
        {"a", std::nullopt},             // a single leftover data character
        {"aGVsb", std::nullopt},         // five data characters: one left over
        {"aGVs\xC3\xA9", std::nullopt},  // non-ASCII fails at once
        {"aGVs\nbG8", std::nullopt},     // 8 characters: no padding added, group of 3 open
        {"aGVs\n\nbG8", "hello"},        // 9 characters: three "=" appended close it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b64decode_lenient(c.in), c.out) << "input: " << c.in;
    }
}

TEST(Base64Lenient, RoundTripsEncoderOutputInBothAlphabets) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (size_t n : {0u, 1u, 2u, 3u, 100u, 256u}) {
        std::string part = bytes.substr(0, n);
        for (bool url : {false, true})
            for (bool pad : {false, true})
                EXPECT_EQ(b64decode_lenient(b64encode(part, url, pad)), part)
                    << n << " url=" << url << " pad=" << pad;
    }
}

TEST(PercentDecode, DecodesEscapesAndRepairsBadUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"},
        {"a+b", "a+b"},
        {"%zz%4", "%zz%4"},
        {"100%", "100%"},
        {"%D0%BF%d1%80", "\xD0\xBF\xD1\x80"},
        {"%FF", FFFD},
        {"%E2%82x", FFFD + "x"},  // a truncated sequence is one replacement character
        {"%2525", "%25"},
        {"a\xFF"
         "b",
         "a" + FFFD + "b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(QueryParams, DecodesAsAFormWithFirstValueWinning) {
    QueryParams p("a=1&a=2&empty=&bare&plus=a+b&esc=a%2Bb&semi=1;x=2&Case=up&=v&eq=x=y");
    EXPECT_EQ(p.get("a"), "1");
    EXPECT_EQ(p.get("empty"), "");
    EXPECT_EQ(p.get("bare"), "");
    EXPECT_EQ(p.get("plus"), "a b");
    EXPECT_EQ(p.get("esc"), "a+b");
    EXPECT_EQ(p.get("semi"), "1;x=2");
    EXPECT_EQ(p.get("case"), "");  // names are case-sensitive
    EXPECT_EQ(p.get("Case"), "up");
    EXPECT_EQ(p.get(""), "v");
    EXPECT_EQ(p.get("eq"), "x=y");
    // An empty value does not shadow a later non-empty one.
    EXPECT_EQ(QueryParams("sni=&sni=b").get("sni"), "b");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t\r\n\v\f x y \xC2\xA0\xE2\x80\x80\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim("\xC2\x85"
                   "a\xE2\x80\xA9"),
              "a");
    EXPECT_EQ(trim("\xEF\xBB\xBF"
                   "a"),
              "\xEF\xBB\xBF"
              "a");                             // a byte-order mark is no space
    EXPECT_EQ(trim("a\xE2\x80"), "a\xE2\x80");  // a broken tail is left alone
    EXPECT_EQ(trim("\xA0"), "\xA0");            // a lone continuation byte is not a space
    EXPECT_EQ(trim("   "), "");
}

TEST(SplitLines, CutsAtEveryUnicodeLineBreak) {
    auto lines =
        split_lines("a\nb\rc\r\nd\ve\ff\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l");
    std::vector<std::string_view> want = {"a", "b", "c", "d", "e", "f",
                                          "g", "h", "i", "j", "k", "l"};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(split_lines("a\r\n\r\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(Lower, LowersAsciiAndCyrillic) {
    EXPECT_EQ(lower("VLESS://Ex.COM"), "vless://ex.com");
    EXPECT_EQ(lower("\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD0\xA0\xD0\xA4"),
              "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84");  // ПРИМЕР.РФ
    EXPECT_EQ(lower("\xD0\x81"), "\xD1\x91");                                        // Ё
}

TEST(ParseInt, AcceptsWhatPeopleWriteAsWholeNumbers) {
    EXPECT_EQ(parse_int("2048"), 2048);
    EXPECT_EQ(parse_int(" -5 "), -5);
    EXPECT_EQ(parse_int("+7"), 7);
    EXPECT_EQ(parse_int("2_048"), 2048);
    EXPECT_EQ(parse_int("9223372036854775807"), 9223372036854775807LL);
    for (const char* bad : {"", "-", "1.5", "1e3", "0x10", "_1", "1_", "1__2", "abc",
                            "9223372036854775808", "99999999999999999999999"})
        EXPECT_EQ(parse_int(bad), std::nullopt) << bad;
}

TEST(Utf8, ValidatesAndReplaces) {
    EXPECT_TRUE(utf8_valid("plain \xD0\xBF \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
        EXPECT_FALSE(utf8_valid(bad)) << bad;
    EXPECT_EQ(utf8_replace("a\xED\xA0\x80z"), "a" + FFFD + FFFD + FFFD + "z");
    EXPECT_EQ(utf8_prefix("\xD0\xBF\xD1\x80x", 2), 4u);
    EXPECT_EQ(utf8_prefix("ab", 60), 2u);
}

}  // namespace
}  // namespace larkway::sources
