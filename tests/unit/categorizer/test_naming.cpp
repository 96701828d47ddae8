/*
 * Pins down the three ways a file gets its name here. A proposed name is repaired until it can be
 * used, a typed name is accepted or refused with a message, and a date found in a document's text
 * is put in front of the name the file already has. The first two take the extension from the
 * original name. Larger sets of cases are table rows run through one loop, and the tests share no
 * state, so they can run in any order.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "categorizer/categorizer.hpp"

namespace zenfold::categorizer {
namespace {

struct NameCase
{
    // Printed when the row fails, since the proposed bytes may not be readable in a log.
    const char* why;
    std::string proposed;
    std::string original;
    std::string expected;
};

// A proposal is repaired and never refused, so each row expects a name. When nothing usable is
// left, as with "....", the original's own stem is used: "scan.pdf".
TEST(SafeFileName, MakesAnyProposalASafeNameWithTheOriginalExtension)
{
    std::string cjk_41; // 41 three-byte characters: 123 bytes, cut to 40 (120 bytes)
    for (int i = 0; i < 41; ++i) {
        cjk_41 += "\xE8\xAB\x8B"; // 請
    }
    // Some literals are split after an escape because \x takes every hex digit that follows:
    // "\x7fe" would be read as one escape. The row with a NUL passes its length, 9, or the string
    // would end after "a".
    const std::vector<NameCase> cases{
        {"a plain name", "2026-03-02 Northwind Energy invoice", "scan0001.pdf",
         "2026-03-02 Northwind Energy invoice.pdf"},
        {"the model's own extension is dropped", "2026-03-02 Invoice.PDF", "scan0001.pdf", "2026-03-02 Invoice.pdf"},
        {"another extension stays text", "Invoice.exe", "scan0001.pdf", "Invoice.exe.pdf"},
        {"the original extension as it was", "Letter", "IMG_2041.JPG", "Letter.JPG"},
        {"path separators", "../../etc/passwd", "a.txt", "etc-passwd.txt"},
        {"a backslash", "a\\b", "a.txt", "a-b.txt"},
        {"dots shrink, never ..", "a..b...c", "a.txt", "a.b.c.txt"},
        {"only dots", "....", "scan.pdf", "scan.pdf"},
        {"only dots and spaces", " . . ", "scan.pdf", "scan.pdf"},
        {"empty", "", "scan.pdf", "scan.pdf"},
        {"the extension alone", ".pdf", "scan.pdf", "scan.pdf"},
        {"the extension's word alone", "PDF", "scan.pdf", "scan.pdf"},
        {"leading dot and dash", ".-. hidden", "scan.pdf", "hidden.pdf"},
        {"leading dash", "-rf", "scan.pdf", "rf.pdf"},
        {"trailing dots and spaces", "Invoice. . ", "scan.pdf", "Invoice.pdf"},
        {"control characters",
         std::string("a\0b\nc\td\x7f"
                     "e",
                     9),
         "scan.pdf", "a b c d e.pdf"},
        {"a C1 control",
         "a\xC2\x85"
         "b",
         "scan.pdf", "a b.pdf"},
        {"a mark that turns the text's direction",
         "invoice\xE2\x80\xAE"
         "fdp.exe",
         "scan.pdf", "invoice fdp.exe.pdf"},
        {"bytes that are not UTF-8",
         "a\xFF\xFE"
         "b",
         "scan.pdf", "a b.pdf"},
        {"emoji", "\xF0\x9F\x93\x84 Rechnung", "scan.pdf", "\xF0\x9F\x93\x84 Rechnung.pdf"},
        {"CJK", "2026-03-02 \xE4\xB8\x9C\xE4\xBA\xAC\xE7\x94\xB5\xE5\x8A\x9B \xE8\xAF\xB7\xE6\xB1\x82\xE4\xB9\xA6",
         "scan.pdf",
         "2026-03-02 \xE4\xB8\x9C\xE4\xBA\xAC\xE7\x94\xB5\xE5\x8A\x9B \xE8\xAF\xB7\xE6\xB1\x82\xE4\xB9\xA6.pdf"},
        {"NFC", "Cafe\xCC\x81", "scan.pdf", "Caf\xC3\xA9.pdf"},
        {"over-long, cut between characters", cjk_41, "scan.pdf", cjk_41.substr(0, 120) + ".pdf"},
        {"over-long ASCII", std::string(130, 'a'), "scan.pdf", std::string(120, 'a') + ".pdf"},
        {"Windows-reserved names are ordinary here", "CON", "scan.pdf", "CON.pdf"},
        {"no extension: no dot is added", "Invoice.pdf", "README", "Invoice pdf"},
        {"a hidden original has no extension", "Profile", ".profile", "Profile"},
        {"spaces shrink", "  Northwind   Energy  ", "scan.pdf", "Northwind Energy.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_file_name(c.proposed, c.original), c.expected) << c.why;
    }
}

TEST(SafeFileName, WhateverTheBytesTheNameIsSafe)
{
    // Every two-byte proposal: the result is a single path component, never hidden, ".." or an option.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; b += 5) {
            // The dots on both sides of the second byte test the joins: the last one would form
            // ".." with ".pdf" if it were not trimmed before the extension is added.
            const std::string proposed{static_cast<char>(a), '.', static_cast<char>(b), '.'};
            const std::string name = safe_file_name(proposed, "x.pdf");
            // Checked first because it also proves the name is not empty, which front() below
            // needs.
            ASSERT_TRUE(name.ends_with(".pdf")) << name;
            ASSERT_EQ(name.find('/'), std::string::npos);
            ASSERT_EQ(name.find('\0'), std::string::npos);
            ASSERT_EQ(name.find(".."), std::string::npos);
            ASSERT_NE(name.front(), '.');
            ASSERT_NE(name.front(), '-');
        }
    }
}

// What safe_file_name repairs is refused here: "a/b" gives an error instead of "a-b", and 121
// bytes are not cut to 120. Some rows break more than one rule and so fix which message wins:
// ".pdf" is refused for its leading dot, not for being only an extension.
TEST(TypedFileName, RefusesInWordsByTheSameRules)
{
    const std::vector<std::pair<std::string, std::string>> refused{
        {"a/b", "A name cannot contain '/'"},
        {std::string("a\0b", 3), "A name cannot contain control characters"},
        {"a\nb", "A name cannot contain control characters"},
        {".hidden", "A name cannot start with '.'"},
        {"-rf", "A name cannot start with '-'"},
        {"a..b", "A name cannot contain '..'"},
        {" . . ", "A name cannot be only dots or spaces"},
        {"   ", "A name cannot be empty"},
        {"a\xFF", "A name must be text (UTF-8)"},
        {".pdf", "A name cannot start with '.'"},
        {"pdf", "A name needs more than its extension"},
        {std::string(121, 'a'), "A name can be at most 120 bytes long before its extension"},
    };
    for (const auto& [typed, message] : refused) {
        auto name = typed_file_name(typed, "scan.pdf");
        // Stops the test on an accepted name, because error() may be read only from a refusal.
        ASSERT_FALSE(name) << typed;
        EXPECT_EQ(name.error(), message) << typed;
    }
    EXPECT_EQ(*typed_file_name(" My invoice ", "scan.pdf"), "My invoice.pdf");
    EXPECT_EQ(*typed_file_name("My invoice.pdf", "scan.pdf"), "My invoice.pdf");
    EXPECT_EQ(*typed_file_name("My invoice.docx", "scan.pdf"), "My invoice.docx.pdf");
    EXPECT_EQ(*typed_file_name("Cafe\xCC\x81", "scan.pdf"), "Caf\xC3\xA9.pdf");
    // The limit counts the name without its extension, so 120 bytes pass and the full result is
    // 124.
    EXPECT_EQ(*typed_file_name(std::string(120, 'a'), "scan.pdf"), std::string(120, 'a') + ".pdf");
}

TEST(DateInText, FindsTheFirstDateInTheUsualForms)
{
    struct DateCase
    {
        std::string text;
        // Decides only how an ambiguous date is read: 03/02/2026 is 2 March when true and 3
        // February when false.
        bool month_first;
        std::optional<std::string> expected;
    };
    // In the row of impossible dates, February has no day 31 and there is no month 13, so the
    // search goes on to 29.02.2024, which exists because 2024 is a leap year.
    const std::vector<DateCase> cases{
        {"Invoice date: 2026-03-02, due 2026-04-01", false, "2026-03-02"},
        {"Rechnungsdatum 02.03.2026", false, "2026-03-02"},
        {"Date 03/02/2026", true, "2026-03-02"},
        {"Date 03/02/2026", false, "2026-02-03"},
        {"London, 2 March 2026", false, "2026-03-02"},
        {"Berlin, den 2. M\xC3\xA4rz 2026", false, "2026-03-02"},
        {"March 2, 2026", false, "2026-03-02"},
        {"14 Sept 2025", false, "2025-09-14"},
        // The earliest in the text, whatever its form.
        {"Sent 1 May 2026 about the letter of 2026-04-20", false, "2026-05-01"},
        // Impossible dates are passed over.
        {"31.02.2026 and 2026-13-01, then 29.02.2024", false, "2024-02-29"},
        {"Version 1.2.3, order 12345678", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Compares optionals, so a row expecting nullopt fails if any date is found.
        EXPECT_EQ(date_in_text(c.text, c.month_first), c.expected) << c.text;
    }
}

// The date is written year first whatever its form in the text; with false, 02.03.2026 is read day
// first and becomes 2026-03-02.
TEST(RulesFileName, PutsTheTextsDateInFrontOfTheOwnName)
{
    EXPECT_EQ(rules_file_name("scan0001.pdf", "Invoice of 02.03.2026", false), "2026-03-02 scan0001.pdf");
    EXPECT_EQ(rules_file_name("scan0001.pdf", "no date here", false), "scan0001.pdf");
    // A name that already starts with the date does not get it twice.
    EXPECT_EQ(rules_file_name("2026-03-02 invoice.pdf", "2026-03-02", false), "2026-03-02 invoice.pdf");
    EXPECT_EQ(rules_file_name("notes", "2 March 2026", false), "2026-03-02 notes");
}

} // namespace
} // namespace zenfold::categorizer
