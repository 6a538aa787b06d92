// A memory's Markdown as HTML the page can insert: GitHub-flavoured Markdown (tables, task lists,
// strikethrough, autolinks) parsed by cmark-gfm, whose parser runs in time linear in its input,
// then written by this file's own renderer, which emits only the elements and attributes of a
// fixed list, each of its own making:
//
//   std::string html = renderMarkdownHtml("# Deploy\n\n| a | b |\n|---|---|\n| 1 | 2 |");
//
// - Text, code and raw HTML (`<script>`, `<img onerror=…>`) come out escaped: raw HTML shows as
//   the characters it is, and nothing of the memory becomes an element, attribute or URL but
//   through this renderer.
// - Links: an http, https or mailto target becomes <a class="external" rel="noopener noreferrer
//   nofollow">, its URL percent-escaped; any other target (javascript:, data:, vbscript:, a
//   relative path, an anchor) is shown as text, the link's words followed by the target in
//   <span class="target">, never as a link. Images are not loaded (the page loads nothing from
//   elsewhere): one is shown as the words "image:" and its description, linked when its URL is
//   http or https.
// - Headings start at <h2> (the page's title is the memory's <h1>), the levels a memory uses
//   ranked so that none is skipped: # and ### are <h2> and <h3>, a lone ## is <h2>.
// - Code blocks are <pre tabindex="0" role="region" aria-label="Code block N, LANG"> and tables
//   sit in <div class="table-wrap" tabindex="0" role="region" aria-label="Table N">, so that a
//   wide one scrolls from the keyboard and a screen reader names what took the focus.
// - A paragraph longer than kMarkdownRunBytes is parsed as several (boundMarkdownRuns), which
//   keeps the cost of any memory linear in its size.
// - Containers (quotes, lists, emphasis, links) nest at most kMaxMarkdownDepth deep; deeper
//   ones add their content without another element, so that 20,000 `>` give text, not 20,000
//   nested elements.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace service {

/// The longest paragraph (or line) parsed as one, in bytes. cmark-gfm 0.29's inline parser takes
/// time superlinear in the links and emphases of one paragraph (10,000 of `*a* [b](c)` in one
/// paragraph take seconds), so a paragraph past either bound is parsed as several paragraphs,
/// broken between lines or, in a longer line, at a blank. Code blocks are not split, and a
/// table's rows only each by itself (a table is parsed cell by cell).
inline constexpr std::size_t kMarkdownRunBytes = 8 * 1024;
/// The most characters that may open or close a link or an emphasis in one paragraph (or line).
inline constexpr std::size_t kMarkdownRunMarks = 256;

/// `markdown` with a blank line wherever a paragraph (outside code blocks and tables) would pass
/// kMarkdownRunBytes or kMarkdownRunMarks, and a line that would pass them alone broken at a
/// blank (else anywhere but inside a character) into paragraphs of their own.
std::string boundMarkdownRuns(std::string_view markdown);

/// How deep the renderer nests containers.
inline constexpr std::size_t kMaxMarkdownDepth = 32;

/// `markdown` as HTML of the fixed list above; invalid UTF-8 comes out as U+FFFD. Thread-safe.
std::string renderMarkdownHtml(std::string_view markdown);

/// The part of a memory's content the page renders below its title: everything after the first
/// line (the heading line the page shows as the title), or the whole content when nothing
/// follows that line.
std::string_view memoryBodyMarkdown(std::string_view content);

}  // namespace service
