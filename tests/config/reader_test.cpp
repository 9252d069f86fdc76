// The configuration text reader: line classification, sections, values,
// continuation lines, code blocks and error lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.h"

using namespace config_test;

namespace {

const char kStart[] = "======CODE_BLOCK_START======\n";
const char kEnd[] = "======CODE_BLOCK_END======\n";

// Flattens the calls to "kind|section|name|value" so that a whole recording is compared at once,
// in order. The flags give the kind: a section has neither name nor value, a block has no name.
// The result is not included.
std::vector<std::string> describe(const Recording& rec)
{
    std::vector<std::string> out;
    for (const Call& c : rec.calls) {
        std::string kind = !c.has_name && !c.has_value ? "section" : !c.has_name ? "block" : "value";
        out.push_back(kind + "|" + c.section + "|" + c.name + "|" + c.value);
    }
    return out;
}

// The first "=" or ":" separates, so "a:b=c" gives "a" and "b=c". A ";" or "//" starts a comment
// only after a blank or tab; otherwise it belongs to the value, as does "#". Blanks inside name
// and value stay.
TEST(ConfigReader, NameAndValueAreCutAtSeparatorAndComment)
{
    struct Case {
        const char* line;
        const char* name;
        const char* value;
    } cases[] = {
        {"name = value ; note", "name", "value"},
        {"name = value;note", "name", "value;note"},
        {"name = value # note", "name", "value # note"},
        {"path = a//b", "path", "a//b"},
        {"path = a //b", "path", "a"},
        {"path = a\t// b", "path", "a"},
        {"a:b=c", "a", "b=c"},
        {"a=b:c", "a", "b:c"},
        {"key =", "key", ""},
        {"key = ; only a comment", "key", ""},
        {"key =;x", "key", ";x"},
        {"  spaced name  :  v  w  ", "spaced name", "v  w"},
        {"= 5", "", "5"},
    };
    for (const Case& c : cases) {
        Recording rec = record_text(std::string("[s]\n") + c.line + "\n");
        ASSERT_EQ(rec.calls.size(), 2u) << c.line;
        EXPECT_EQ(rec.result, 0) << c.line;
        EXPECT_EQ(rec.calls[1].section, "s") << c.line;
        EXPECT_EQ(rec.calls[1].name, c.name) << c.line;
        EXPECT_EQ(rec.calls[1].value, c.value) << c.line;
    }
}

TEST(ConfigReader, CommentsAndBlankLinesMakeNoCalls)
{
    Recording rec = record_text("; a\n# b\n// c\n   \n\t; d\n\r\n   // e\n\f\v\n");
    EXPECT_EQ(rec.result, 0);
    EXPECT_TRUE(rec.calls.empty());

    Recording empty = record_text("");
    EXPECT_EQ(empty.result, 0);
    EXPECT_TRUE(empty.calls.empty());
}

TEST(ConfigReader, MalformedLinesAreErrorsAndReadingGoesOn)
{
    struct Case {
        const char* line;
    } cases[] = {{"no separator here"}, {"a ; b = c"}, {"a // b = c"}, {"[unclosed"}, {"[a ;b]"}};
    for (const Case& c : cases) {
        Recording rec = record_text(std::string("[s]\n") + c.line + "\nk = v\n");
        EXPECT_EQ(rec.result, 2) << c.line;
        ASSERT_EQ(rec.calls.size(), 2u) << c.line;
        EXPECT_EQ(rec.calls[1].name, "k") << c.line;
    }
}

// Each "][" becomes "||", but brackets with a blank between them do not join. One closing bracket
// is enough, so "[a][b" passes while "[unclosed" fails. Names are not trimmed, and 70 characters
// are cut to 49 without an error.
TEST(ConfigReader, SectionHeaders)
{
    struct Case {
        const char* header;
        const char* section;
    } cases[] = {
        {"[camera parameter]", "camera parameter"},
        {"[register parameter][dev3][inf2]", "register parameter||dev3||inf2"},
        {"[a][b", "a||b"},
        {"[a] [b]", "a"},
        {"[ a]", " a"},
        {"[a]tail = ignored", "a"},
        {"[a][b ;c]", "a||b "},
        {"[;x]", ";x"},
        {"   [indented]", "indented"},
        {"[]", ""},
        {"[0123456789012345678901234567890123456789012345678901234567890123456789]",
         "0123456789012345678901234567890123456789012345678"},
    };
    for (const Case& c : cases) {
        Recording rec = record_text(std::string(c.header) + "\n");
        EXPECT_EQ(rec.result, 0) << c.header;
        ASSERT_EQ(rec.calls.size(), 1u) << c.header;
        EXPECT_FALSE(rec.calls[0].has_name);
        EXPECT_FALSE(rec.calls[0].has_value);
        EXPECT_EQ(rec.calls[0].section, c.section) << c.header;
    }
}

// Below a remembered name an indented line is a value, even if it looks like a header or block
// marker, and its comment stays in the text. The header [u] drops the name, so "   orphan" fails
// for want of a separator.
TEST(ConfigReader, ContinuationLinesRepeatTheRememberedName)
{
    Recording rec = record_text("[s]\n"
                                "k = v\n"
                                "   more\n"
                                "\tx ; note\n"
                                "  [t]\n"
                                "  ======CODE_BLOCK_START======\n"
                                "[u]\n"
                                "   orphan\n");
    std::vector<std::string> expected = {
        "section|s||",        "value|s|k|v",   "value|s|k|more",
        "value|s|k|x ; note", "value|s|k|[t]", "value|s|k|======CODE_BLOCK_START======",
        "section|u||",
    };
    EXPECT_EQ(describe(rec), expected);
    EXPECT_EQ(rec.result, 8); // indented line right after a header
}

TEST(ConfigReader, RememberedNameKeepsFirst49Characters)
{
    std::string name(60, 'n');
    Recording rec = record_text("[s]\n" + name + " = 1\n  2\n");
    ASSERT_EQ(rec.calls.size(), 3u);
    // The line's own call passes all 60 characters; just the copy remembered for continuation
    // lines is cut.
    EXPECT_EQ(rec.calls[1].name, name);
    EXPECT_EQ(rec.calls[2].name, name.substr(0, 49));
}

TEST(ConfigReader, ByteOrderMarkAndLineEndings)
{
    const std::string body = "[s]\nk = v\n  more\n";
    std::string crlf = "[s]\r\nk = v\r\n  more\r\n";
    EXPECT_EQ(describe(record_text("\xEF\xBB\xBF" + body)), describe(record_text(body)));
    EXPECT_EQ(describe(record_text(crlf)), describe(record_text(body)));
    // Carriage returns alone end lines too (old Mac files), also mixed with
    // the others, and lines are counted by them.
    EXPECT_EQ(describe(record_text("[s]\rk = v\r  more\r")), describe(record_text(body)));
    EXPECT_EQ(describe(record_text("[s]\r\nk = v\r  more\n")), describe(record_text(body)));
    EXPECT_EQ(3, record_text("[s]\rk = v\rbad\r").result);
    EXPECT_EQ(3, record_text("[s]\r\rbad").result);

    // Only the first line loses the mark.
    Recording later = record_text("[s]\n\xEF\xBB\xBFk = v\n");
    ASSERT_EQ(later.calls.size(), 2u);
    EXPECT_EQ(later.calls[1].name, "\xEF\xBB\xBFk");
}

TEST(ConfigReader, LongLinesAreReadWholeAsOneLine)
{
    // 250 characters are one line: the bad line after it is line 3.
    Recording rec = record_text("[s]\nk=" + std::string(248, 'x') + "\nbad\n");
    EXPECT_EQ(rec.result, 3);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1].value, std::string(248, 'x'));
    EXPECT_EQ(record_text("[s]\nk=" + std::string(248, 'x') + "\n").result, 0);

    // The tail of a long comment is comment too, not a live line.
    Recording comment = record_text("[s]\n; " + std::string(250, '-') + " REG = 0x301A, 0x1\n");
    EXPECT_EQ(comment.result, 0);
    EXPECT_EQ(describe(comment), std::vector<std::string>{"section|s||"});

    // Up to the bound a line is kept, beyond it the line is in error and
    // consumed whole; reading goes on with the next line.
    const std::string longest = "k=" + std::string(CONFIG_LINE_MAX - 3, 'x') + "\n";
    Recording kept = record_text("[s]\n" + longest);
    EXPECT_EQ(kept.result, 0);
    ASSERT_EQ(kept.calls.size(), 2u);
    EXPECT_EQ(kept.calls[1].value.size(), size_t(CONFIG_LINE_MAX - 3));
    Recording over = record_text("[s]\nk=x" + longest.substr(2) + "k2 = v\nbad\n");
    EXPECT_EQ(over.result, 2);
    std::vector<std::string> expected = {"section|s||", "value|s|k2|v"};
    EXPECT_EQ(describe(over), expected);
}

TEST(ConfigReader, HandlerRefusalSetsFirstErrorLineOnly)
{
    Recording rec;
    rec.refuse = "no";
    rec.result = parse_config_text("[s]\na = yes\nb = no\nbroken\nc = no\nd = yes\n", recording_handler, &rec);
    EXPECT_EQ(rec.result, 3);
    EXPECT_EQ(rec.calls.size(), 5u); // every line still delivered
}

// Markers match in any letter case, and the end marker may have blanks around it. Within the block
// trailing blanks are cut, while indentation, comment marks and empty lines are kept.
TEST(ConfigReader, CodeBlockText)
{
    Recording rec = record_text(std::string("[s]\nk = v\n") + "======code_block_start======\n" +
                                "function f(x)   \n"
                                "    return x ; -- kept\n"
                                "\n"
                                "end\n" +
                                "  ======Code_Block_End======  \n" + "   again\n");
    ASSERT_EQ(rec.calls.size(), 4u);
    EXPECT_EQ(rec.result, 0);
    EXPECT_FALSE(rec.calls[2].has_name);
    EXPECT_EQ(rec.calls[2].value, "function f(x)\n    return x ; -- kept\n\nend\n");
    // A block leaves the remembered name alone.
    EXPECT_EQ(rec.calls[3].name, "k");
    EXPECT_EQ(rec.calls[3].value, "again");

    Recording empty = record_text(std::string("[s]\n") + kStart + kEnd);
    ASSERT_EQ(empty.calls.size(), 2u);
    EXPECT_EQ(empty.calls[1].value, "");
}

TEST(ConfigReader, CodeBlockFailures)
{
    // End of input inside a block: the last line read, over an earlier error.
    Recording eof = record_text(std::string("[s]\nbad\n") + kStart + "x = 1\n[not a header\n");
    EXPECT_EQ(eof.result, 5);
    EXPECT_EQ(eof.calls.size(), 1u);

    Recording marker_last = record_text(std::string("[s]\n") + kStart);
    EXPECT_EQ(marker_last.result, 2);

    // A bracketed line cuts the block off; it is not a header, reading goes on.
    Recording cut = record_text(std::string("bad\n[s]\n") + kStart + "x = 1\n  [t] tail\nk = v\n");
    EXPECT_EQ(cut.result, 5);
    std::vector<std::string> expected = {"section|s||", "value|s|k|v"};
    EXPECT_EQ(describe(cut), expected);
}

TEST(ConfigReader, RefusedCodeBlockReportsItsEndLine)
{
    Recording rec;
    rec.refuse = "body\n";
    rec.result = parse_config_text((std::string("[s]\n") + kStart + "body\n" + kEnd).c_str(), recording_handler, &rec);
    EXPECT_EQ(rec.result, 4);
}

// The line has 5 + 150 + 100 + 5 = 260 characters. Read in pieces, one could begin with blanks and
// "[b]", and a bracketed line cuts a block off. Only the final blank is trimmed, which leaves 259.
TEST(ConfigReader, LongScriptLinesStayWhole)
{
    // A long line reaches the block whole, blanks included, and counts as
    // one line.
    std::string longline = "x = '" + std::string(150, 'a') + std::string(100, ' ') + "[b]' ";
    Recording rec = record_text(std::string("[s]\n") + kStart + longline + "\nend\n" + kEnd + "bad\n");
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1].value, longline.substr(0, longline.size() - 1) + "\nend\n");
    EXPECT_EQ(rec.result, 6);
}

// The 3000 lines add up to 146685 characters. Length and letter change from line to line, so a
// piece lost, doubled or moved during growth would show.
TEST(ConfigReader, LargeCodeBlockGrowsIntact)
{
    std::string body;
    for (int i = 0; i < 3000; ++i) {
        body += std::string(static_cast<size_t>(i % 97), 'a' + i % 26) + "\n";
    }
    Recording rec = record_text(std::string("[s]\n") + kStart + body + kEnd);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1].value, body);
}

TEST(ConfigReader, FailedBlockAllocationDropsBlockButKeepsReading)
{
    std::string text = std::string("[s]\n") + kStart + std::string(150, 'x') + "\n" + kEnd + "k = v\n";
    for (long fail_at : {0L, 1L}) { // the first room, then its growth
        AllocationScript script(fail_at);
        Recording rec = record_text(text);
        // The error line is where memory ran out: 2 is the start marker, 3 the long line. The rest
        // of the block must be skipped, or it would be read as ordinary lines.
        EXPECT_EQ(rec.result, fail_at == 0 ? 2 : 3) << fail_at;
        std::vector<std::string> expected = {"section|s||", "value|s|k|v"};
        EXPECT_EQ(describe(rec), expected) << fail_at;
    }
}

TEST(ConfigReader, LongLineWithoutMemoryIsALineInError)
{
    AllocationScript script(0);
    Recording rec = record_text("[s]\nk=" + std::string(300, 'x') + "\nk2 = v\n");
    EXPECT_EQ(rec.result, 2);
    std::vector<std::string> expected = {"section|s||", "value|s|k2|v"};
    EXPECT_EQ(describe(rec), expected);
}

// Works as fgets does: at most size - 1 characters per call, stopping after a line feed, which is
// kept. The 13 characters come in pieces of 4, 7 and 2.
TEST(ConfigReader, TextLineReader)
{
    char buffer[8];
    TextSource source = {"abc\ndefghijkl", 13};
    std::vector<std::string> pieces;
    while (text_line_reader(buffer, sizeof buffer, &source) != nullptr) {
        pieces.push_back(buffer);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"abc\n", "defghij", "kl"}));
    EXPECT_EQ(source.remaining, 0u);

    TextSource small = {"abc", 3};
    // One byte holds the terminator alone, so null is returned though text remains. Nothing is
    // consumed: the next call starts at "a".
    EXPECT_EQ(text_line_reader(buffer, 1, &small), nullptr);
    EXPECT_EQ(text_line_reader(buffer, 2, &small), buffer);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(small.remaining, 2u);
}

TEST(ConfigReader, PathAndStreamSources)
{
    for (const std::string text : {"\xEF\xBB\xBF[s]\r\nk = v\nbad\n", "[s]\rk = v\rbad\r", "[s]\r\r\nbad"}) {
        TempFile file(text);
        Recording from_path;
        from_path.result = parse_config_path(file.path.c_str(), recording_handler, &from_path);
        Recording from_text = record_text(text);
        EXPECT_EQ(from_path.result, 3);
        EXPECT_EQ(describe(from_path), describe(from_text));
    }

    Recording missing;
    EXPECT_EQ(parse_config_path("/nonexistent/corvida.cfg", recording_handler, &missing), -1);
    EXPECT_EQ(parse_config_path(nullptr, recording_handler, &missing), -1);
    // A directory opens but cannot be read: not an empty success.
    EXPECT_EQ(parse_config_path("/tmp", recording_handler, &missing), -1);
    EXPECT_TRUE(missing.calls.empty());
}

} // namespace
