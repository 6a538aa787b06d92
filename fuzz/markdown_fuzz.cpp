// Fuzzes the memory view's Markdown (service/page/markdown.h): whatever a memory holds, the HTML
// has only the renderer's own elements and attributes (every '<' starts one of them, every
// attribute value is quoted and free of '<', '>' and '"'), links only to http, https and mailto,
// every element closed in order, nesting bounded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "service/page/markdown.h"

namespace {

// Names are compared whole against this list, so an element missing from it, such as h1 or img,
// aborts the run. A new element in the renderer must be added here as well.
constexpr const char* kTags[] = {"p",  "h2", "h3",   "h4",  "h5", "h6",     "ul",    "ol",    "li", "blockquote",
                                 "pre", "code", "em", "strong", "del", "a", "span", "br", "hr", "div",
                                 "table", "thead", "tbody", "tr", "th", "td"};
constexpr const char* kAttributes[] = {"class", "href", "rel", "title", "tabindex", "start", "scope", "aria-hidden",
                                       "data-lang", "role", "aria-label"};

bool oneOf(std::string_view name, const auto& list) {
  for (const char* item : list) {
    if (name == item) return true;
  }
  return false;
}

bool isName(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Walks the HTML once, left to right. After each accepted tag i stands at its '>', so the next
// find starts beyond it. The names on the stack are views into html, which must outlive the call.
void check(const std::string& html) {
  std::vector<std::string_view> open;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    ++i;
    const bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    std::size_t end = i;
    while (end < html.size() && isName(html[end])) ++end;
    const std::string_view name(html.data() + i, end - i);
    // A '<' with no name after it gives an empty name, which matches no entry and aborts too, so a
    // bare '<' in text is caught here.
    if (!oneOf(name, kTags)) std::abort();
    i = end;
    while (i < html.size() && html[i] == ' ') {
      ++i;
      std::size_t attrEnd = i;
      while (attrEnd < html.size() && isName(html[attrEnd])) ++attrEnd;
      const std::string_view attribute(html.data() + i, attrEnd - i);
      if (!oneOf(attribute, kAttributes) || closing) std::abort();
      // attrEnd is at most html.size(), so compare cannot throw. At the end of the text it
      // compares a shorter piece, which differs and aborts.
      if (html.compare(attrEnd, 2, "=\"") != 0) std::abort();
      const std::size_t valueStart = attrEnd + 2;
      const std::size_t valueEnd = html.find('"', valueStart);
      if (valueEnd == std::string::npos) std::abort();
      const std::string_view value(html.data() + valueStart, valueEnd - valueStart);
      if (value.find_first_of("<>") != std::string_view::npos) std::abort();
      if (attribute == "href" && !value.starts_with("https://") && !value.starts_with("http://") &&
          !value.starts_with("mailto:")) {
        std::abort();
      }
      i = valueEnd + 1;
    }
    // After the name or the last attribute nothing but '>' is accepted, so "<br/>" or a tab
    // between attributes aborts.
    if (i >= html.size() || html[i] != '>') std::abort();
    if (name == "br" || name == "hr") continue;
    if (closing) {
      // In "<em><a></em>" the top of the stack is "a" when "em" closes, so wrongly crossed
      // elements abort here.
      if (open.empty() || open.back() != name) std::abort();
      open.pop_back();
    } else {
      open.push_back(name);
      // The element just pushed counts, so a depth of kMaxMarkdownDepth + 8 passes and one more
      // aborts.
      if (open.size() > service::kMaxMarkdownDepth + 8) std::abort();
    }
  }
  if (!open.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  check(service::renderMarkdownHtml(markdown));
  return 0;
}
