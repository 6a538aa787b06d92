// The memory view's Markdown: what each kind of input renders to (the structure, as the HTML
// that holds it), that nothing of a memory becomes an element, attribute or URL but what the
// renderer writes, and that the inputs that froze the page's former renderer render, sanely.
#include "service/page/markdown.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace service {
namespace {

// Both lists hold literal substrings, so an entry pins attribute order, escaping and newlines
// exactly as the renderer writes them. An empty `lacks` leaves only the general markup check.
struct Case {
  const char* name;
  std::string markdown;
  std::vector<std::string> holds;     // each must be in the HTML
  std::vector<std::string> lacks;     // none may be
};

// Every tag the renderer may write, and every attribute.
const std::regex kTag(R"(<(/?)([a-zA-Z0-9]+)((?:\s+[a-z-]+="[^"<>]*")*)\s*>)");
// Runs over the attribute text that kTag captured, so each match starts at the blank before a
// name: group 1 is the name, group 2 the value, still escaped.
const std::regex kAttribute(R"re(\s+([a-z-]+)="([^"]*)")re");
// A new element in the renderer must be added here too, or the cases that produce it fail. There
// is no h1 because the page's title holds that level.
const std::vector<std::string> kAllowedTags = {"p",  "h2", "h3",    "h4",    "h5",    "h6",   "ul",   "ol",  "li",
                                               "blockquote", "pre", "code",  "em",    "strong", "del", "a",   "span",
                                               "br", "hr",   "div",   "table", "thead", "tbody", "tr",   "th",  "td"};
// Event handlers, style and src are absent, so one of them on an otherwise well-formed tag fails
// by its name.
const std::vector<std::string> kAllowedAttributes = {"class", "href",        "rel",       "title", "tabindex", "start",
                                                     "scope", "aria-hidden", "data-lang", "role",  "aria-label"};

// Fails when the HTML holds a '<' that is not one of the renderer's tags, a tag or attribute of
// no allowed kind, or an href of another scheme than http, https or mailto.
void expectOnlyAllowedMarkup(const std::string& html) {
  // Counts what kTag recognises. The comparison with the number of `<` at the end finds what the
  // loop cannot see, since a malformed tag simply does not match.
  std::size_t tags = 0;
  // The default-constructed `end` marks the end of any regex iteration, which is why the inner
  // loop can compare with it too.
  for (std::sregex_iterator it(html.begin(), html.end(), kTag), end; it != end; ++it) {
    ++tags;
    const std::string name = (*it)[2];
    EXPECT_NE(std::find(kAllowedTags.begin(), kAllowedTags.end(), name), kAllowedTags.end()) << name;
    // Group 3 is the whole attribute list as one string; it is empty for a bare or closing tag,
    // and the inner loop then does nothing.
    const std::string attributes = (*it)[3];
    for (std::sregex_iterator a(attributes.begin(), attributes.end(), kAttribute); a != end; ++a) {
      const std::string attribute = (*a)[1];
      EXPECT_NE(std::find(kAllowedAttributes.begin(), kAllowedAttributes.end(), attribute), kAllowedAttributes.end())
          << attribute;
      if (attribute == "href") {
        const std::string href = (*a)[2];
        EXPECT_TRUE(href.starts_with("https://") || href.starts_with("http://") || href.starts_with("mailto:")) << href;
      }
    }
  }
  // Every '<' starts one of those tags: the rest is escaped.
  std::size_t opens = 0;
  // A stray `<` raises this count but not `tags`: `<p>a < b</p>` has three `<` and two tags, so
  // the check fails.
  for (const char c : html) opens += c == '<' ? 1 : 0;
  EXPECT_EQ(opens, tags) << html.substr(0, 2000);
}

// Renders each case once, then looks for what must and must not be there and runs the general
// markup check, so that harmless cases guard the fixed list as well as hostile ones.
TEST(Markdown, RendersEachKindToItsStructure) {
  const std::vector<Case> cases = {
      {"paragraph and headings from h2, no level skipped", "# Title\n\nSome *text*.\n\n### Deep\n\n###### Deeper",
       {"<h2>Title</h2>", "<p>Some <em>text</em>.</p>", "<h3>Deep</h3>", "<h4>Deeper</h4>"}, {"<h1", "<h5"}},
      {"a lone ## is h2", "## Why\n\ntext", {"<h2>Why</h2>"}, {}},
      {"table with alignment",
       "| name | size | note |\n|:-----|-----:|:----:|\n| a | 1 | x |\n| b | 22 | `y` |",
       {"<div class=\"table-wrap\" tabindex=\"0\" role=\"region\" aria-label=\"Table 1\"><table>", "<thead>", "<th scope=\"col\" class=\"left\">name</th>",
        "<th scope=\"col\" class=\"right\">size</th>", "<th scope=\"col\" class=\"center\">note</th>", "<tbody>",
        "<td class=\"right\">22</td>", "<td class=\"center\"><code>y</code></td>", "</tbody>\n</table></div>"},
       {"|"}},
      {"table of a header only", "| a | b |\n|---|---|", {"<thead>", "</table></div>"}, {"<tbody>"}},
      {"nested lists", "- one\n  - one.a\n    - one.a.i\n- two\n\n1. first\n2. second\n   1. inner",
       {"<ul>\n<li>one<ul>\n<li>one.a<ul>\n<li>one.a.i</li>", "<li>two</li>", "<ol>\n<li>first</li>",
        "<li>second<ol>\n<li>inner</li>"},
       {"<p>"}},
      {"ordered list from 3", "3. three\n4. four", {"<ol start=\"3\">"}, {}},
      {"loose list keeps paragraphs", "- one\n\n- two", {"<li><p>one</p>", "<li><p>two</p>"}, {}},
      {"task list", "- [ ] write it\n- [x] test it\n- plain",
       {"<ul class=\"tasks\">", "<li class=\"task\"><span class=\"box\" aria-hidden=\"true\">☐</span>",
        "<span class=\"visually-hidden\">to do: </span>write it</li>",
        "<li class=\"task done\"><span class=\"box\" aria-hidden=\"true\">☑</span>",
        "<span class=\"visually-hidden\">done: </span>test it</li>", "<li>plain</li>"},
       {"[ ]", "[x]", "<input"}},
      {"bold across a line break", "This is **bold\nacross lines** here.", {"<strong>bold\nacross lines</strong>"},
       {"**"}},
      {"strikethrough", "~~gone~~ and ~kept~", {"<del>gone</del>"}, {"~~"}},
      {"autolinks", "See https://example.org/a?b=1&c=2 and www.example.com and ada@example.org.",
       {"<a class=\"external\" href=\"https://example.org/a?b=1&amp;c=2\" rel=\"noopener noreferrer nofollow\">"
        "https://example.org/a?b=1&amp;c=2</a>",
        "href=\"http://www.example.com\"", "href=\"mailto:ada@example.org\""},
       {}},
      {"a scheme in capitals", "[x](HTTPS://Example.org/A)", {"href=\"https://Example.org/A\""}, {}},
      {"link with title", "[notes](https://example.org/n \"the notes\")",
       {"<a class=\"external\" href=\"https://example.org/n\" rel=\"noopener noreferrer nofollow\" title=\"the "
        "notes\">notes</a>"},
       {}},
      {"relative and anchor links stay text", "[design](docs/design.md) and [up](#top) and [host](//evil.example/x)",
       {"<span class=\"unlinked\">design <span class=\"target\">(docs/design.md)</span></span>",
        "<span class=\"unlinked\">up <span class=\"target\">(#top)</span></span>",
        "<span class=\"target\">(//evil.example/x)</span>"},
       {"<a "}},
      {"hostile links stay text",
       "[a](javascript:alert(1)) [b](JaVaScRiPt:alert(2)) [c](data:text/html;base64,PHNjcmlwdD4=) "
       "[d](vbscript:msgbox) [e](java&#58;script:alert(3)) <javascript:alert(4)> [f](file:///etc/passwd)",
       {"<span class=\"target\">(javascript:alert(1))</span>", "(data:text/html;base64,PHNjcmlwdD4=)",
        "(vbscript:msgbox)", "<span class=\"unlinked\">javascript:alert(4)</span>", "(file:///etc/passwd)"},
       {"<a ", "href"}},
      {"images are not loaded", "![a cat](https://example.org/cat.png) ![x](javascript:alert(1))",
       {"<span class=\"image\"><a class=\"external\" href=\"https://example.org/cat.png\" rel=\"noopener noreferrer "
        "nofollow\">image: a cat</a></span>",
        "<span class=\"image\">image: x <span class=\"target\">(javascript:alert(1))</span></span>"},
       {"<img"}},
      {"raw HTML shows as its characters",
       "<script>alert(1)</script>\n\nText <img src=x onerror=\"alert(2)\"> and <b>bold</b>.\n\n<div "
       "onclick=\"x()\">block</div>",
       {"<p class=\"raw\">&lt;script&gt;alert(1)&lt;/script&gt;</p>",
        "Text &lt;img src=x onerror=&quot;alert(2)&quot;&gt; and &lt;b&gt;bold&lt;/b&gt;.",
        "&lt;div onclick=&quot;x()&quot;&gt;block&lt;/div&gt;"},
       {"<script", "<img", "<b>", "<div onclick"}},
      {"code keeps its text", "```sh\nredis-cli FLUSHALL\n<b>kept as code</b>\n```\n\n    indented <i>",
       {"<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block 1, sh\" data-lang=\"sh\"><code>redis-cli "
        "FLUSHALL\n&lt;b&gt;kept as code&lt;/b&gt;</code></pre>",
        "<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block 2\"><code>indented &lt;i&gt;</code></pre>"},
       {}},
      {"a fence's info string cannot break out", "```\"><script>x\nc\n```", {"<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block 1, scriptx\" data-lang=\"scriptx\">"},
       {"<script"}},
      {"hostile href characters are escaped", "[x](https://e.org/\"onmouseover=\"alert(1))",
       {"href=\"https://e.org/%22onmouseover=%22alert(1)\""}, {"\"onmouseover"}},
      {"quotes and rules", "> quoted\n> > twice\n\n---", {"<blockquote>\n<p>quoted</p>\n<blockquote>", "<hr>"}, {}},
      {"hard line break", "one  \ntwo", {"one<br>\ntwo"}, {}},
      {"NUL and bad UTF-8", std::string("a\0b \xff\xfe c", 8), {"a\xEF\xBF\xBD" "b"}, {"\xff"}},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message. The checks are EXPECT, so one failing case does not
    // hide those after it.
    SCOPED_TRACE(c.name);
    const std::string html = renderMarkdownHtml(c.markdown);
    for (const std::string& part : c.holds) EXPECT_NE(html.find(part), std::string::npos) << part << "\nin\n" << html;
    for (const std::string& part : c.lacks) EXPECT_EQ(html.find(part), std::string::npos) << part << "\nin\n" << html;
    expectOnlyAllowedMarkup(html);
  }
}

// The inputs that froze or overflowed the page's former, regular-expression renderer, and others
// known to be slow in Markdown parsers: each renders, and its HTML is sane.
TEST(Markdown, PathologicalInputsRenderSanely) {
  // Run lengths go 2, 3, … 50, 1 and start again. A code span closes only at a run of the length
  // that opened it, so a parser that searches ahead from each run has much text to pass over.
  std::string backtickRuns;
  for (int n = 1; backtickRuns.size() < 45 * 1024; ++n) backtickRuns += std::string(n % 50 + 1, '`') + "a ";
  const struct {
    const char* name;
    std::string markdown;
    std::string holds;  // a part of the HTML it must have
  } cases[] = {
      {"45 KB of backtick runs", backtickRuns, "`"},
      {"x and 6,000 backticks", "x" + std::string(6000, '`'), "x``"},
      {"20,000 >", std::string(20000, '>'), "<blockquote>"},
      {"20,000 > with text", std::string(20000, '>') + " deep", "deep"},
      {"nested lists 5,000 deep",
       [] {
         // Item i is indented by 2 * i blanks, which makes it a child of the item before. The
         // indents add up to about 25 MB, by far the largest input here.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- item\n";
         return s;
       }(),
       "item"},
      {"nested brackets", std::string(20000, '[') + "x" + std::string(20000, ']'), "x"},
      {"nested emphasis", [] {
         // Each `*` and `**` stands before a letter and after a blank or the start, so it can open
         // an emphasis but not close one: 20,000 openers wait for an end that never comes.
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "*a **b ";
         return s;
       }(), "a"},
      {"unclosed links", [] {
         // Each round begins a link target in angle brackets and never closes it, so no link is
         // complete.
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "[a](<b ";
         return s;
       }(), "a"},
      {"many table columns", "|" + [] {
         // The header row is 12,001 bytes, more than kMarkdownRunBytes. The expected `| c |` has
         // its pipes, so this input has to come out as text and not as table cells.
         std::string s;
         for (int i = 0; i < 3000; ++i) s += " c |";
         return s;
       }() + "\n|" + [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "---|";
         return s;
       }() + "\n" + std::string(3000, '|') + "\n", "| c |"},
      {"links among emphases in one paragraph (superlinear in cmark-gfm 0.29)", [] {
         // Eleven bytes a round, with blanks between, so the text can be broken into pieces
         // without cutting an emphasis or a link.
         std::string s;
         while (s.size() < 200000) s += "*a* [b](c) ";
         return s;
       }(), "<em>a</em>"},
      {"images in brackets", [] {
         // There is no blank to break at. The inner `[]()` is a link with neither words nor
         // target, hence the empty `unlinked` span that is expected.
         std::string s;
         while (s.size() < 200000) s += "![[]()";
         return s;
       }(), "![<span class=\"unlinked\"></span>"},
      {"autolink underscores", std::string("www.a") + std::string(20000, '_') + ".com", "www.a"},
      {"1 MB of words", [] {
         // No character here opens a link or an emphasis, so the byte bound alone divides this
         // text.
         std::string s;
         while (s.size() < 1000000) s += "lorem ipsum dolor sit amet ";
         return s;
       }(), "lorem ipsum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = renderMarkdownHtml(c.markdown);
    EXPECT_NE(html.find(c.holds), std::string::npos) << html.substr(0, 400);
    // Bounded nesting: never more elements open than the depth allows, plus a table's and a
    // paragraph's few.
    std::size_t open = 0;
    // `open` is the number of elements open at this point and `deepest` its peak. Tag names are
    // not paired: only the balance and the depth are checked.
    std::size_t deepest = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), kTag), end; it != end; ++it) {
      const std::string name = (*it)[2];
      // These two have no closing tag; counted, they would keep `open` from returning to zero.
      if (name == "br" || name == "hr") continue;
      if ((*it)[1] == "/") {
        // An ASSERT, since `open` is unsigned: taking one from zero would wrap to a huge number
        // and make the checks below meaningless.
        ASSERT_GT(open, 0u) << "closes what it did not open";
        --open;
      } else {
        // Counts the element before comparing, so `<p><em>` gives a depth of 2.
        deepest = std::max(deepest, ++open);
      }
    }
    EXPECT_EQ(open, 0u) << "every element closed";
    EXPECT_LE(deepest, kMaxMarkdownDepth + 8);
    // The constant leaves room for small inputs and the factor for markup: the 6,001 bytes of the
    // backtick case may become just under 49,032.
    EXPECT_LT(html.size(), 8 * c.markdown.size() + 1024) << "output in proportion to the input";
    expectOnlyAllowedMarkup(html);
  }
}

// Each bound is passed separately: the plain lines exceed the bytes and hold no marks, while the
// links and emphases exceed the marks in far fewer bytes.
TEST(Markdown, LongParagraphsAreParsedInPieces) {
  // A paragraph within the bounds is left as it is.
  const std::string prose = "A line of prose with a [link](https://example.org) and *emphasis*.\nAnd its next line.";
  EXPECT_EQ(boundMarkdownRuns(prose), prose);
  // Past them, it is ended between lines, or in a line at a blank.
  std::string lines;
  // Each line is 39 bytes, so 400 of them make 15,600, past the 8,192 of kMarkdownRunBytes.
  for (int i = 0; i < 400; ++i) lines += "forty bytes of plain text on one line.\n";
  const std::string bounded = boundMarkdownRuns(lines);
  EXPECT_NE(bounded.find("line.\n\nforty"), std::string::npos);
  // `line.` is five characters, so this says that the very first blank line in the result is the
  // one between two whole lines.
  EXPECT_EQ(bounded.find("\n\n"), bounded.find("line.\n\nforty") + 5) << "between lines";
  std::string marks;
  // 2,200 bytes in one line, well within the byte bound: only kMarkdownRunMarks can cause the cut.
  for (int i = 0; i < 200; ++i) marks += "*a* [b](c) ";
  const std::string cut = boundMarkdownRuns(marks);
  // The blank stays at the end of the first piece, and the next piece starts with a whole
  // emphasis.
  EXPECT_NE(cut.find(") \n\n*a*"), std::string::npos) << "at a blank";
  // Code and tables keep their lines.
  const std::string code = "```\n" + lines + "```\n";
  EXPECT_EQ(boundMarkdownRuns(code), code);
  std::string table = "| a | b |\n|---|---|\n";
  // Rows of 17 bytes make 17,000 in all, past the bound together but not singly. A blank line put
  // between them would end the table.
  for (int i = 0; i < 1000; ++i) table += "| row | [x](y) |\n";
  EXPECT_EQ(boundMarkdownRuns(table), table);
  // Underscores inside a word and a long word without blanks come back untouched while the whole
  // is within the bounds.
  EXPECT_EQ(std::string(boundMarkdownRuns("snake_case_name " + std::string(100, 'x'))), "snake_case_name " + std::string(100, 'x'));
}

// The cases fix the edges: blank lines after the heading go, the indent of a first code line stays
// (without it the line would be no code block), the last line end goes, CRLF counts as a line end,
// and a rest of blanks counts as no body.
TEST(Markdown, TheBodyIsAllButTheHeadingLine) {
  EXPECT_EQ(memoryBodyMarkdown("Deploy steps\n\nRun it."), "Run it.");
  EXPECT_EQ(memoryBodyMarkdown("# Deploy\n\n    code first\n"), "    code first");
  EXPECT_EQ(memoryBodyMarkdown("Only a heading"), "Only a heading");
  EXPECT_EQ(memoryBodyMarkdown("Heading\n\n  \n"), "Heading\n\n  \n");
  EXPECT_EQ(memoryBodyMarkdown("Heading\r\nBody\r\n"), "Body");
}

}  // namespace
}  // namespace service
