/*
 * Compares htmlQuote's output with expected strings, then checks its size bound with text made
 * only of the longest replacement.
 */
#include "html_quote.h"

#include <gtest/gtest.h>
#include <string>

static const struct {
    const char *in;
    const char *out;
} cases[] = {
    {"plain", "plain"},
    {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
    {"Tom & Jerry's", "Tom &amp; Jerry&#39;s"},
    {"&amp;", "&amp;amp;"}, // already quoted text is quoted again
    {"", ""},
};

TEST(HtmlQuote, ReplacesTheFiveCharacters)
{
    for (const auto &c : cases)
        EXPECT_STREQ(htmlQuote(c.in), c.out) << c.in;
}

TEST(HtmlQuote, WorstCaseFitsTheBuffer)
{
    std::string quotes(3000, '"');
    // Copying into a string detaches the result from the shared buffer; 3000 quotes become 3000 *
    // 6 = 18000 characters.
    std::string r = htmlQuote(quotes.c_str());
    EXPECT_EQ(r.size(), 18000u);
    EXPECT_EQ(r.substr(r.size() - 6), "&quot;");
}
