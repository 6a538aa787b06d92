// A memory's Markdown as HTML: cmark-gfm parses, this renderer writes (see markdown.h).
#include "service/page/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace service {

namespace {

// The GitHub extensions the parser is given; registered once for the process.
constexpr const char* kExtensions[] = {"table", "tasklist", "strikethrough", "autolink"};

void registerExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// The longest target shown for a link that is not followed (a data: URL can be long).
constexpr std::size_t kShownTargetBytes = 160;

void escapeInto(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string_view literalOf(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text == nullptr ? std::string_view() : std::string_view(text);
}

std::string_view withoutTrailingNewlines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// True when a link may be followed: an absolute http or https URL, or mailto. Everything else
// (javascript:, data:, vbscript:, file:, relative paths, anchors, protocol-relative //host) is
// shown as text.
bool followable(std::string_view url) {
  return startsWithNoCase(url, "https://") || startsWithNoCase(url, "http://") || startsWithNoCase(url, "mailto:");
}

// The URL as an attribute value: bytes outside URL syntax percent-escaped, then the characters
// HTML gives a meaning escaped.
void hrefInto(std::string& out, std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The scheme in lower case, as the checks of the page and the fuzz target read it.
  const std::size_t colon = url.find(':');
  for (std::size_t i = 0; colon != std::string_view::npos && i < colon; ++i) {
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  }
  if (colon != std::string_view::npos) url.remove_prefix(colon);
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("-_.~!*();:@=+$,/?#[]%", c) != nullptr;
    if (plain) {
      out += ch;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "%27";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void shownTargetInto(std::string& out, std::string_view url) {
  out += " <span class=\"target\">(";
  if (url.size() > kShownTargetBytes) {
    std::size_t cut = kShownTargetBytes;
    while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    escapeInto(out, url.substr(0, cut));
    out += "…";
  } else {
    escapeInto(out, url);
  }
  out += ")</span>";
}

// True when the link's words are its URL (an autolink): its target is not shown twice.
bool wordsAreTheUrl(cmark_node* link, std::string_view url) {
  cmark_node* child = cmark_node_first_child(link);
  return child != nullptr && cmark_node_next(child) == nullptr && cmark_node_get_type(child) == CMARK_NODE_TEXT &&
         literalOf(child) == url;
}

bool isTaskItem(cmark_node* node) { return std::strcmp(cmark_node_get_type_string(node), "tasklist") == 0; }

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

class Renderer {
 public:
  explicit Renderer(std::string& out) : out_(out) {}

  // The levels the document's headings use, ranked: the highest is <h2>, each next one a level
  // below, so that no level is skipped (# then ### is h2 then h3).
  void rankHeadings(cmark_node* document) {
    bool used[7] = {};
    const std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document));
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING) {
        used[std::clamp(cmark_node_get_heading_level(node), 1, 6)] = true;
      }
    }
    int next = 2;
    for (int level = 1; level <= 6; ++level) {
      if (used[level]) headingTag_[level] = std::min(6, next++);
    }
  }

  // Walks the tree with cmark's iterator (no recursion, however deep the tree).
  void render(cmark_node* document) {
    const std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document));
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event == CMARK_EVENT_ENTER) {
        enter(node);
      } else if (event == CMARK_EVENT_EXIT) {
        exit();
      }
    }
  }

 private:
  struct Frame {
    std::string close;     // written when the node is left
    bool nests = false;    // counted in depth_
    bool emitted = false;  // the node's own element was written
    bool taskList = false;
  };

  // A container that nests (quotes, lists, items, emphasis, links): its element is written
  // while the depth allows; deeper, only its content is.
  bool nestingAllowed() const { return depth_ < kMaxMarkdownDepth; }
  void push(std::string close, bool nests, bool emitted) {
    if (nests && emitted) ++depth_;
    frames_.push_back(Frame{std::move(close), nests, emitted, false});
  }
  void exit() {
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    out_ += frame.close;
    if (frame.nests && frame.emitted) --depth_;
    frames_.pop_back();
  }
  // Pushes a container that nests: `open` is written and `close` kept when the depth allows.
  void nesting(std::string_view open, std::string close) {
    if (nestingAllowed()) {
      out_ += open;
      push(std::move(close), true, true);
    } else {
      push("", true, false);
    }
  }

  bool tightParagraph(cmark_node* paragraph) const {
    cmark_node* item = cmark_node_parent(paragraph);
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    if (frames_.empty() || !frames_.back().emitted) return false;  // the item wrote no <li>
    cmark_node* list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list) != 0;
  }

  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_DOCUMENT:
        push("", false, false);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        nesting("<blockquote>\n", "</blockquote>\n");
        return;
      case CMARK_NODE_LIST: {
        bool tasks = false;
        for (cmark_node* item = cmark_node_first_child(node); item != nullptr && !tasks; item = cmark_node_next(item)) {
          tasks = isTaskItem(item);
        }
        const std::string_view cls = tasks ? " class=\"tasks\"" : "";
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          std::string open = "<ol";
          open += cls;
          const int start = cmark_node_get_list_start(node);
          if (start != 1) open += " start=\"" + std::to_string(start) + "\"";
          nesting(open + ">\n", "</ol>\n");
        } else {
          nesting("<ul" + std::string(cls) + ">\n", "</ul>\n");
        }
        return;
      }
      case CMARK_NODE_ITEM:
        if (isTaskItem(node)) {
          const bool done = cmark_gfm_extensions_get_tasklist_item_checked(node);
          nesting(done ? "<li class=\"task done\"><span class=\"box\" aria-hidden=\"true\">☑</span>"
                         "<span class=\"visually-hidden\">done: </span>"
                       : "<li class=\"task\"><span class=\"box\" aria-hidden=\"true\">☐</span>"
                         "<span class=\"visually-hidden\">to do: </span>",
                  "</li>\n");
        } else {
          nesting("<li>", "</li>\n");
        }
        return;
      case CMARK_NODE_PARAGRAPH:
        if (tightParagraph(node)) {
          push("", false, false);
        } else {
          out_ += "<p>";
          push("</p>\n", false, true);
        }
        return;
      case CMARK_NODE_HEADING: {
        const std::string level = std::to_string(headingTag_[std::clamp(cmark_node_get_heading_level(node), 1, 6)]);
        out_ += "<h" + level + ">";
        push("</h" + level + ">\n", false, true);
        return;
      }
      case CMARK_NODE_CODE_BLOCK: {
        const char* info = cmark_node_get_fence_info(node);
        std::string lang;
        for (const char* c = info == nullptr ? "" : info; *c != '\0' && *c != ' ' && lang.size() < 32; ++c) {
          if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '_' || *c == '+') lang += *c;
        }
        // A region named by its place, so that a reader told of it can tell one from another.
        out_ += "<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block " + std::to_string(++codeBlocks_) +
                (lang.empty() ? "" : ", " + lang) + "\"";
        if (!lang.empty()) out_ += " data-lang=\"" + lang + "\"";
        out_ += "><code>";
        escapeInto(out_, withoutTrailingNewlines(literalOf(node)));
        out_ += "</code></pre>\n";
        return;
      }
      case CMARK_NODE_HTML_BLOCK:
        // Raw HTML is shown as the characters it is.
        out_ += "<p class=\"raw\">";
        escapeInto(out_, withoutTrailingNewlines(literalOf(node)));
        out_ += "</p>\n";
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        out_ += "<hr>\n";
        return;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        escapeInto(out_, literalOf(node));
        return;
      case CMARK_NODE_SOFTBREAK:
        out_ += '\n';
        return;
      case CMARK_NODE_LINEBREAK:
        out_ += "<br>\n";
        return;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        escapeInto(out_, literalOf(node));
        out_ += "</code>";
        return;
      case CMARK_NODE_EMPH:
        nesting("<em>", "</em>");
        return;
      case CMARK_NODE_STRONG:
        nesting("<strong>", "</strong>");
        return;
      case CMARK_NODE_LINK:
        link(node);
        return;
      case CMARK_NODE_IMAGE:
        image(node);
        return;
      default:
        break;
    }
    extension(node);
  }

  void link(cmark_node* node) {
    const char* raw = cmark_node_get_url(node);
    const std::string_view url = raw == nullptr ? std::string_view() : std::string_view(raw);
    if (!nestingAllowed()) {
      push("", true, false);
      return;
    }
    if (followable(url)) {
      std::string open = "<a class=\"external\" href=\"";
      hrefInto(open, url);
      open += "\" rel=\"noopener noreferrer nofollow\"";
      const char* title = cmark_node_get_title(node);
      if (title != nullptr && *title != '\0') {
        open += " title=\"";
        escapeInto(open, title);
        open += "\"";
      }
      nesting(open + ">", "</a>");
      return;
    }
    // Not followed: the words, then where they pointed, as text.
    std::string close;
    if (!wordsAreTheUrl(node, url) && !url.empty()) shownTargetInto(close, url);
    close += "</span>";
    nesting("<span class=\"unlinked\">", std::move(close));
  }

  void image(cmark_node* node) {
    const char* raw = cmark_node_get_url(node);
    const std::string_view url = raw == nullptr ? std::string_view() : std::string_view(raw);
    if (!nestingAllowed()) {
      push("", true, false);
      return;
    }
    if (startsWithNoCase(url, "https://") || startsWithNoCase(url, "http://")) {
      std::string open = "<span class=\"image\"><a class=\"external\" href=\"";
      hrefInto(open, url);
      open += "\" rel=\"noopener noreferrer nofollow\">image: ";
      nesting(open, "</a></span>");
      return;
    }
    std::string close;
    if (!url.empty()) shownTargetInto(close, url);
    close += "</span>";
    nesting("<span class=\"image\">image: ", std::move(close));
  }

  // The nodes of the GitHub extensions, known by their names.
  void extension(cmark_node* node) {
    const std::string_view type = cmark_node_get_type_string(node);
    if (type == "table") {
      alignments_ = cmark_gfm_extensions_get_table_alignments(node);
      columns_ = cmark_gfm_extensions_get_table_columns(node);
      bodyOpen_ = false;
      out_ += "<div class=\"table-wrap\" tabindex=\"0\" role=\"region\" aria-label=\"Table " +
              std::to_string(++tables_) + "\"><table>\n";
      // The closing is made "</tbody>…" once a body row opens the body.
      push("</table></div>\n", false, true);
      tableFrame_ = frames_.size() - 1;
      return;
    }
    if (type == "table_header" || type == "table_row") {
      column_ = 0;
      header_ = cmark_gfm_extensions_get_table_row_is_header(node) != 0 || type == "table_header";
      if (header_) {
        out_ += "<thead>\n<tr>";
        push("</tr>\n</thead>\n", false, true);
      } else {
        if (!bodyOpen_) {
          out_ += "<tbody>\n";
          bodyOpen_ = true;
          if (tableFrame_ < frames_.size()) frames_[tableFrame_].close = "</tbody>\n</table></div>\n";
        }
        out_ += "<tr>";
        push("</tr>\n", false, true);
      }
      return;
    }
    if (type == "table_cell") {
      const char* tag = header_ ? "th" : "td";
      std::string open = std::string("<") + tag;
      if (header_) open += " scope=\"col\"";
      const std::uint8_t align = alignments_ != nullptr && column_ < columns_ ? alignments_[column_] : 0;
      ++column_;
      if (align == 'l') open += " class=\"left\"";
      if (align == 'c') open += " class=\"center\"";
      if (align == 'r') open += " class=\"right\"";
      out_ += open + ">";
      push(std::string("</") + tag + ">", false, true);
      return;
    }
    if (type == "strikethrough") {
      nesting("<del>", "</del>");
      return;
    }
    // Anything else (no other extension is attached): its content, without an element.
    push("", false, false);
  }

  std::string& out_;
  int headingTag_[7] = {2, 2, 3, 4, 5, 6, 6};
  int codeBlocks_ = 0;  // written so far, each named by its number
  int tables_ = 0;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  // The table being written (a table holds no other table).
  const std::uint8_t* alignments_ = nullptr;
  std::uint16_t columns_ = 0;
  std::uint16_t column_ = 0;
  bool header_ = false;
  bool bodyOpen_ = false;
  std::size_t tableFrame_ = static_cast<std::size_t>(-1);
};

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The fence a line opens or closes (``` or ~~~, three or more, at most three spaces in), or empty.
std::string_view fenceOf(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && at < 3 && line[at] == ' ') ++at;
  if (at >= line.size() || (line[at] != '`' && line[at] != '~')) return {};
  std::size_t end = at;
  while (end < line.size() && line[end] == line[at]) ++end;
  return end - at >= 3 ? line.substr(at, end - at) : std::string_view();
}

// A table's delimiter row: | --- | :-: | (cells of dashes and colons between pipes).
bool delimiterRow(std::string_view line) {
  bool dash = false;
  bool pipe = false;
  for (const char c : line) {
    if (c == '-') dash = true;
    else if (c == '|') pipe = true;
    else if (c != ':' && c != ' ' && c != '\t' && c != '\r') return false;
  }
  return dash && pipe;
}

// A character that may start a link or an emphasis: '[', ']', '!', and '*', '_' or '~' where
// a word begins or ends (inside a word, as in snake_case, they open nothing).
bool markAt(std::string_view line, std::size_t i) {
  const char c = line[i];
  if (c == '[' || c == ']' || c == '!') return true;
  if (c != '*' && c != '_' && c != '~') return false;
  const auto word = [](char w) { return std::isalnum(static_cast<unsigned char>(w)) != 0; };
  return i == 0 || i + 1 == line.size() || !word(line[i - 1]) || !word(line[i + 1]);
}

// Counts what one paragraph holds so far, to end it before it passes the bounds.
struct Run {
  std::size_t bytes = 0;
  std::size_t marks = 0;
  bool full() const { return bytes >= kMarkdownRunBytes || marks >= kMarkdownRunMarks; }
};

// Appends `line` (no line feed), broken where the run would pass its bounds: at the last blank
// of the piece where there is one (else there, but not inside a character), a blank line
// between the pieces, so that each is a paragraph of its own.
void appendBounded(std::string& out, std::string_view line, Run& run) {
  std::size_t piece = 0;
  std::size_t space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') space = i;
    ++run.bytes;
    if (markAt(line, i)) ++run.marks;
    if (!run.full() || i + 1 == line.size()) continue;
    std::size_t cut = space != std::string_view::npos && space > piece ? space + 1 : i + 1;
    while (cut > piece + 1 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(piece, cut - piece));
    out += "\n\n";
    piece = cut;
    space = std::string_view::npos;
    // What lies between the cut and here is the new piece's (no byte is counted again twice:
    // the next cut falls past here).
    run = Run{};
    for (std::size_t j = cut; j <= i; ++j) {
      ++run.bytes;
      if (markAt(line, j)) ++run.marks;
    }
  }
  out.append(line.substr(piece));
}

}  // namespace

std::string boundMarkdownRuns(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size() + 64);
  std::string_view fence;  // of the fenced code block the lines are in
  Run run;                 // of the paragraph the lines are in
  bool table = false;      // the lines are a table's rows: each is parsed cell by cell
  std::string_view previous;
  for (std::size_t start = 0; start < markdown.size();) {
    std::size_t end = markdown.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    start = end + 1;
    if (!fence.empty()) {
      // Code is not parsed for inlines: kept as it is, however long.
      out.append(line);
      const std::string_view closing = fenceOf(line);
      if (!closing.empty() && closing[0] == fence[0] && closing.size() >= fence.size()) fence = {};
    } else if (blank(line)) {
      run = Run{};
      table = false;
      out.append(line);
    } else if (const std::string_view opening = fenceOf(line); !opening.empty()) {
      fence = opening;
      run = Run{};
      table = false;
      out.append(line);
    } else {
      if (run.bytes > 0 && delimiterRow(line) && previous.find('|') != std::string_view::npos) table = true;
      if (table && line.find('|') == std::string_view::npos) table = false;
      if (table) {
        run = Run{};
      } else if (run.bytes > 0) {
        // The paragraph ends before a line that would take it past its bounds.
        Run with = run;
        with.bytes += line.size();
        for (std::size_t i = 0; i < line.size() && !with.full(); ++i) with.marks += markAt(line, i) ? 1 : 0;
        if (with.full()) {
          out += '\n';
          run = Run{};
        }
      }
      appendBounded(out, line, run);
    }
    previous = line;
    if (!last) out += '\n';
  }
  return out;
}

std::string renderMarkdownHtml(std::string_view source) {
  const std::string markdown = boundMarkdownRuns(source);
  registerExtensions();
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;
  const std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(options));
  if (!parser) return {};
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  const std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  std::string out;
  if (!document) return out;
  out.reserve(markdown.size() + markdown.size() / 4 + 64);
  Renderer renderer(out);
  renderer.rankHeadings(document.get());
  renderer.render(document.get());
  return out;
}

std::string_view memoryBodyMarkdown(std::string_view content) {
  const std::size_t feed = content.find('\n');
  if (feed == std::string_view::npos) return content;
  std::string_view rest = content.substr(feed + 1);
  // Blank lines before the body go; the spaces that start its first line stay (indented code).
  std::size_t lead = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\n') {
      lead = i + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      break;
    }
  }
  rest.remove_prefix(std::min(lead, rest.size()));
  std::size_t end = rest.size();
  while (end > 0 && (rest[end - 1] == ' ' || rest[end - 1] == '\t' || rest[end - 1] == '\n' || rest[end - 1] == '\r')) {
    --end;
  }
  rest = rest.substr(0, end);
  return rest.empty() ? content : rest;
}

}  // namespace service
