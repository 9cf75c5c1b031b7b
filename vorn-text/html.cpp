/*
 * Converts an HTML page to Markdown. Limits on bytes, tags and nesting are checked first, then
 * Gumbo builds a tree in a private arena, and a Writer walks that tree and appends Markdown to one
 * string. Headings, links, emphasis and table cells are first written by a nested inline Writer,
 * so that the outer one can trim the result and place delimiters around it. All writers of a
 * conversion share one step counter and abort state. The tree lives exactly as long as the arena,
 * so nothing that points into it may leave html_to_markdown.
 */
#include "vorn-text/html.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>

namespace vorn::text {

namespace {

// The parser's memory comes from an arena of its own: blocks of up to kSmallLimit bytes are
// cut from large chunks, and a freed one is kept for the next block of its size, so that a
// page of a million elements costs a million pointer bumps rather than a million trips through
// the C library (whose search for a fitting free block, among the many sizes the parser frees,
// grows with the page), and each block carries one word of its own. Larger blocks (the
// children of a wide element, the text of a long run) come from the C library, linked on a
// list. Whatever is left when the conversion ends goes at once, chunks and list: the parser's
// own teardown recurses once per level of nesting, which deep pages would overflow.
class Allocations {
 public:
  // large_ is the sentinel of a circular list. An empty list points to itself, so linking and
  // unlinking need no null checks.
  Allocations() { large_.prev = large_.next = &large_; }
  ~Allocations() {
    for (Large* n = large_.next; n != &large_;) {
      // The link is read before the block that holds it is freed.
      Large* next = n->next;
      std::free(n);
      n = next;
    }
    for (char* c : chunks_) std::free(c);
  }
  // A copy would free the same chunks twice, and its list would still run through the other
  // object's sentinel.
  Allocations(const Allocations&) = delete;
  Allocations& operator=(const Allocations&) = delete;

  // Static, because the parser calls plain function pointers; self is the userdata set in
  // html_to_markdown.
  static void* allocate(void* self, size_t size) { return static_cast<Allocations*>(self)->take(size); }
  static void release(void* self, void* p) {
    // Freeing null must do nothing, whereas give_back reads the word in front of the pointer.
    if (p) static_cast<Allocations*>(self)->give_back(p);
  }

 private:
  // Every block starts with its size (in words, header included), just before what it hands out.
  static constexpr size_t kWord = 8;
  // The limit includes the header word: a request of 504 bytes takes 64 words and is the largest
  // small one, while 505 bytes would need 65 words and goes to the C library.
  static constexpr size_t kSmallLimit = 512;
  static constexpr size_t kChunk = size_t{256} << 10;
  // Cannot be confused with a small block, whose word count includes its header and is therefore
  // at least 1.
  static constexpr size_t kLargeMark = 0;  // the size word of a block from the C library

  // size_word must stay last, so that the word before the handed-out memory tells the kind of
  // block in both cases.
  struct Large {
    Large* prev;
    Large* next;
    uint64_t size_word;  // kLargeMark, just before the block handed out
  };
  // Padding would put something other than size_word in front of the memory handed out.
  static_assert(sizeof(Large) == 3 * kWord);

  void* take(size_t size) {
    // Rounds up to whole words and adds the header: 20 bytes give 3 + 1 = 4 words, 32 bytes in
    // all.
    const size_t words = (size + kWord - 1) / kWord + 1;
    if (words * kWord <= kSmallLimit) {
      uint64_t* block;
      if (void* f = free_[words]) {
        block = static_cast<uint64_t*>(f);
        // A free block keeps the link to the next free one in its first word after the header;
        // taking the block moves that link to the head of its list.
        std::memcpy(&free_[words], block + 1, sizeof(void*));
      } else {
        // Both pointers start as null, so the first request also lands here. What remains of the
        // old chunk is left unused until the destructor frees it.
        if (static_cast<size_t>(end_ - next_) < words * kWord) {
          auto* c = static_cast<char*>(std::malloc(kChunk));
          if (!c) return nullptr;
          // Growing the vector can throw, and an exception must not travel through the parser's C
          // code, so failure is reported as null and the unrecorded chunk is freed.
          try {
            chunks_.push_back(c);
          } catch (const std::bad_alloc&) {
            std::free(c);
            return nullptr;
          }
          next_ = c;
          end_ = c + kChunk;
        }
        block = reinterpret_cast<uint64_t*>(next_);
        next_ += words * kWord;
      }
      block[0] = words;
      return block + 1;
    }
    if (size > SIZE_MAX - sizeof(Large)) return nullptr;
    auto* n = static_cast<Large*>(std::malloc(sizeof(Large) + size));
    if (!n) return nullptr;
    n->size_word = kLargeMark;
    n->prev = &large_;
    n->next = large_.next;
    large_.next->prev = n;
    large_.next = n;
    // One Large further on is the first byte after size_word.
    return n + 1;
  }

  void give_back(void* p) {
    uint64_t* block = static_cast<uint64_t*>(p) - 1;
    const uint64_t words = block[0];
    if (words == kLargeMark) {
      // The reverse of the n + 1 in take: stepping back one Large recovers the links.
      Large* n = static_cast<Large*>(p) - 1;
      n->prev->next = n->next;
      n->next->prev = n->prev;
      std::free(n);
      return;
    }
    // Kept for the next request of exactly the same word count. Small blocks are neither merged
    // nor returned to the C library before the arena ends.
    std::memcpy(block + 1, &free_[words], sizeof(void*));
    free_[words] = block;
  }

  std::vector<char*> chunks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  // Indexed by word count up to 64, hence one more element than 512 / 8.
  void* free_[kSmallLimit / kWord + 1] = {};
  Large large_{nullptr, nullptr, kLargeMark};
};

// A no-break space is not in the set, so it survives the collapsing of whitespace.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Bytes of multi-byte UTF-8 characters count as letters. Callers that need ASCII alone test the
// high bit themselves.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c & 0x80); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_html_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_html_space(s.back())) s.remove_suffix(1);
  return s;
}

// Null means the attribute is absent; one without a value gives an empty string. The node must be
// an element, since the union is read as one.
const char* attribute(const GumboNode* n, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

// Gumbo gives <template> a node type of its own, which uses the same element member of the union.
bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }
bool is_tag(const GumboNode* n, GumboTag tag) { return is_element(n) && n->v.element.tag == tag; }

// Only for documents and elements: text nodes hold a different union member, and reading children
// from it would be garbage.
const GumboVector& children_of(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

// Elements that carry no readable content.
bool is_dropped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TITLE: case GUMBO_TAG_META: case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_CANVAS: case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_SELECT:
    case GUMBO_TAG_INPUT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_DATALIST: case GUMBO_TAG_MAP:
    case GUMBO_TAG_AREA: case GUMBO_TAG_PARAM: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_NOFRAMES:
      return true;
    default:
      return false;
  }
}

// These get a blank line around them in normal output. In an inline writer, and in plain_text,
// they separate words by a space.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_FORM: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML: case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TR: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HR: case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR: case GUMBO_TAG_LISTING: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// Words of class and id values that mark page furniture rather than content.
bool is_furniture_word(std::string_view w) {
  static const char* const words[] = {
      "nav", "navbar", "navigation", "menu", "sidebar", "footer", "breadcrumb", "breadcrumbs",
      "cookie", "cookies", "consent", "banner", "advert", "advertisement", "ads", "ad", "sponsor",
      "sponsored", "promo", "share", "sharing", "social", "related", "newsletter", "subscribe",
      "popup", "modal", "skip", "comments"};
  for (const char* word : words)
    if (w == word) return true;
  return false;
}

// Compares whole words, split at anything but ASCII letters and digits: "site-nav" contains "nav"
// and matches, "navigate" does not. Setting bit 0x20 lowers letters and leaves digits as they are.
bool names_furniture(const char* value) {
  if (!value) return false;
  std::string word;
  for (const char* p = value;; ++p) {
    if (*p && is_alnum(*p) && !(*p & 0x80)) {
      word += char(*p | 0x20);
      continue;
    }
    // The terminating zero acts as a separator too, so the last word is tested before the loop
    // returns.
    if (!word.empty() && is_furniture_word(word)) return true;
    word.clear();
    if (!*p) return false;
  }
}

bool has_ancestor(const GumboNode* n, GumboTag a, GumboTag b) {
  for (const GumboNode* p = n->parent; p; p = p->parent)
    if (is_tag(p, a) || is_tag(p, b)) return true;
  return false;
}

// The needle must be lower case and without spaces, because the text is brought to that form
// first: "Display : None" becomes "display:none".
bool contains_ci(const char* hay, const char* needle) {
  if (!hay) return false;
  std::string h(hay);
  for (char& c : h) c = char(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  h.erase(std::remove_if(h.begin(), h.end(), is_html_space), h.end());
  return h.find(needle) != std::string::npos;
}

// Navigation, banners, sidebars, forms, notices and hidden elements.
bool is_furniture(const GumboNode* n) {
  GumboTag tag = n->v.element.tag;
  switch (tag) {
    case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FORM: case GUMBO_TAG_BUTTON:
      return true;
    case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
      // Inside an article or main element, a header or footer belongs to the content, for instance
      // a title or byline, and is kept.
      return !has_ancestor(n, GUMBO_TAG_ARTICLE, GUMBO_TAG_MAIN);
    default:
      break;
  }
  if (attribute(n, "hidden")) return true;
  if (const char* v = attribute(n, "aria-hidden"); v && std::strcmp(v, "true") == 0) return true;
  if (const char* role = attribute(n, "role")) {
    static const char* const roles[] = {"navigation", "banner", "contentinfo", "complementary", "search",
                                        "dialog", "alertdialog", "menu", "menubar"};
    for (const char* r : roles)
      if (std::strcmp(role, r) == 0) return true;
  }
  const char* style = attribute(n, "style");
  if (contains_ci(style, "display:none") || contains_ci(style, "visibility:hidden")) return true;
  // These elements hold the page itself, so a class such as "has-sidebar" on the body must not
  // remove everything. The hidden attribute, roles and styles above still apply to them.
  if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_MAIN || tag == GUMBO_TAG_ARTICLE) return false;
  return names_furniture(attribute(n, "class")) || names_furniture(attribute(n, "id"));
}

// The page's marked main content: its <main>, or its only <article>.
const GumboNode* main_content(const GumboNode* root) {
  const GumboNode* article = nullptr;
  size_t articles = 0;
  // An explicit stack instead of recursion, since nothing has bounded the depth of the tree at
  // this point.
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_DOCUMENT && !is_element(n)) continue;
    if (is_tag(n, GUMBO_TAG_MAIN)) return n;
    if (is_tag(n, GUMBO_TAG_ARTICLE)) ++articles, article = n;
    const GumboVector& kids = children_of(n);
    // Pushed in reverse so that they are popped in document order; the first <main> of the page is
    // therefore the one returned.
    for (size_t i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  // With several articles, as on an index page, none stands for the whole, so the full document is
  // used.
  return articles == 1 ? article : root;
}

// The text of a subtree with whitespace collapsed, without recursion (for nesting
// past the depth bound and for inline code).
std::string plain_text(const GumboNode* root, bool collapse) {
  std::string out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
      continue;
    }
    if (!is_element(n) || is_dropped(n->v.element.tag)) continue;
    // Line breaks and block starts leave whitespace, so that "<p>a</p><p>b</p>" does not become
    // "ab".
    if (is_tag(n, GUMBO_TAG_BR)) out += '\n';
    else if (n != root && is_block(n->v.element.tag)) out += ' ';
    const GumboVector& kids = n->v.element.children;
    for (size_t i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  if (!collapse) return out;
  std::string collapsed;
  bool space = false;
  for (char c : out) {
    if (is_html_space(c)) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  return collapsed;
}

// The parser's tree building looks through the open elements for many start
// tags, so its time grows with the number of tags times their nesting. This
// estimate of that product (start tags that need an end tag raise the nesting,
// end tags lower it) lets a pathological page fail at once instead.
uint64_t nesting_work(std::string_view html) {
  static const char* const no_end[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                                       "meta", "param", "source", "track", "wbr", "p", "li", "dt", "dd",
                                       "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot",
                                       "colgroup", "rb", "rt", "rp", "html", "head", "body"};
  static const char* const raw[] = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                                    "noframes", "plaintext"};
  auto in = [](const char* const* list, size_t n, std::string_view name) {
    for (size_t i = 0; i < n; ++i)
      if (name == list[i]) return true;
    return false;
  };
  // work adds up the depth at each counted start tag. Three nested <div> tags give 1 + 2 + 3 = 6,
  // three in a row give 1 + 1 + 1 = 3.
  uint64_t depth = 0, work = 0;
  size_t i = 0;
  const size_t n = html.size();
  // Moves to just after the given text, or to the end of the input when it does not occur, which
  // ends the scan.
  auto skip_past = [&](std::string_view end) {
    size_t at = html.find(end, i);
    i = at == std::string_view::npos ? n : at + end.size();
  };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (html.substr(i, 3) == "!--") {
      skip_past("-->");
      continue;
    }
    bool closing = i < n && html[i] == '/';
    if (closing) ++i;
    // A '<' that starts no tag is ordinary text. Declarations and processing instructions are
    // skipped up to their '>'.
    if (i >= n || !((html[i] | 0x20) >= 'a' && (html[i] | 0x20) <= 'z')) {
      if (i < n && (html[i] == '!' || html[i] == '?')) skip_past(">");
      continue;
    }
    char name[16];
    size_t len = 0;
    while (i < n && is_alnum(html[i]) && !(html[i] & 0x80)) {
      if (len < sizeof name) name[len] = char(html[i] | 0x20);
      ++len, ++i;
    }
    std::string_view tag(name, std::min(len, sizeof name));
    size_t close = html.find('>', i);
    bool self_closing = close != std::string_view::npos && close > 0 && html[close - 1] == '/';
    i = close == std::string_view::npos ? n : close + 1;
    if (len > sizeof name || in(no_end, std::size(no_end), tag)) continue;
    if (closing) {
      // Stray end tags must not take the unsigned depth below zero.
      if (depth) --depth;
    } else if (in(raw, std::size(raw), tag)) {
      // The content of these elements is text to the parser, so a '<' inside a script must not
      // count as a tag. The scan jumps ahead to the matching end tag.
      std::string end = "</" + std::string(tag);
      // End tags are matched case-insensitively by the parser; so here too, cheaply.
      size_t at = i;
      for (;;) {
        at = html.find("</", at);
        if (at == std::string_view::npos) break;
        std::string_view cand = html.substr(at, end.size());
        // Close to the end of the input the candidate can be shorter than the tag; the size test
        // keeps the comparison within it.
        bool same = cand.size() == end.size();
        for (size_t k = 2; same && k < end.size(); ++k) same = (cand[k] | 0x20) == end[k];
        if (same) break;
        at += 2;
      }
      i = at == std::string_view::npos ? n : at;
    } else if (!self_closing) {
      work += ++depth;
    }
  }
  return work;
}

// What every writer of one conversion shares.
struct Shared {
  const HtmlConversion& options;
  const base::AbortToken& token;
  // Counts nodes across the nested writers too, so that many small inline pieces together still
  // reach the next abort check.
  size_t steps = 0;
  std::optional<std::string> stopped;  // the abort message, once aborted
};

// For a list item, first is "- " and rest is two spaces; for a quote both are "> ". used says
// which of them the next line takes.
struct Prefix {
  std::string first, rest;  // the marker line, the lines after it
  bool used = false;
};

// Writes Markdown as the tree is walked. Breaks and spaces are held back until
// content follows, so that none trails a block and none doubles.
class Writer {
 public:
  Writer(Shared& shared, bool inline_only) : shared_(shared), inline_only_(inline_only) {}

  // An inline writer's text keeps one space for leading and for trailing
  // whitespace, so that the caller can put it outside its delimiters.
  std::string take() {
    if (inline_only_) {
      if (space_) out_ += ' ';
      if (lead_space_) out_.insert(out_.begin(), ' ');
    }
    return std::move(out_);
  }

  void node(const GumboNode* n, size_t depth) {
    if (shared_.stopped) return;
    // Asking the token at every node would be costly, so it is asked at every 1024th. Once stopped
    // is set, the walks unwind without visiting further nodes and the partial text is discarded.
    if (++shared_.steps % 1024 == 0) {
      if (auto message = shared_.token.check_message()) {
        shared_.stopped = std::move(message);
        return;
      }
    }
    switch (n->type) {
      case GUMBO_NODE_DOCUMENT:
        children(n, depth);
        return;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(n->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        // Limits the recursion through element and children, which would otherwise follow the
        // page's nesting onto the call stack.
        if (depth > kMaxHtmlDepth) {
          // Past the bound, the subtree's text alone, found without recursion.
          text(plain_text(n, false));
          return;
        }
        element(n, depth);
        return;
      default:
        return;
    }
  }

  void children(const GumboNode* n, size_t depth) {
    const GumboVector& kids = children_of(n);
    for (size_t i = 0; i < kids.length && !shared_.stopped; ++i) node(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
  }

 private:
  // ---- Output -------------------------------------------------------------

  void brk(int n) {
    if (inline_only_) {
      space();
      return;
    }
    if (fresh_) return;  // a container's first block needs no break of its own
    // The larger request wins instead of the sum: a paragraph's closing 2 followed by the next
    // one's opening 2 gives a single blank line.
    breaks_ = std::max(breaks_, n);
    space_ = false;
  }

  void space() {
    // Repeated whitespace sets the same flag and so yields one space. Whitespace before any output
    // is dropped, except that an inline writer remembers it for take.
    if (!out_.empty() && !line_start_) space_ = true;
    else if (out_.empty() && inline_only_) lead_space_ = true;
  }

  // Emits held-back breaks, the line prefix or a space; true at the start of a line.
  bool flush() {
    bool fresh_line = out_.empty() || line_start_;
    if (breaks_ > 0 && !out_.empty()) {
      // Two spaces before the newline are Markdown's hard break. When a blank line follows, the
      // <br> has no effect left and they are omitted.
      if (hard_ && breaks_ == 1) out_ += "  ";
      out_ += '\n';
      // The blank line repeats the open containers' prefixes without trailing spaces. Two
      // paragraphs in a quote come out as "> a", ">" and "> b". Containers that have not written
      // their first line yet are left out.
      for (int i = 1; i < breaks_; ++i) {
        std::string blank;
        for (const Prefix& p : prefixes_)
          if (p.used) blank += p.rest;
        while (!blank.empty() && blank.back() == ' ') blank.pop_back();
        out_ += blank;
        out_ += '\n';
      }
      fresh_line = true;
    }
    breaks_ = 0;
    hard_ = false;
    if (fresh_line) {
      // Goes from the outermost container inwards, so an item inside a quote starts with "> - ".
      for (Prefix& p : prefixes_) {
        out_ += p.used ? p.rest : p.first;
        p.used = true;
      }
    } else if (space_) {
      out_ += ' ';
    }
    space_ = false;
    line_start_ = false;
    fresh_ = false;
    return fresh_line;
  }

  // For finished Markdown: nothing is escaped. Callers append what belongs directly behind it to
  // out_ themselves, without another flush.
  void write(std::string_view s) {
    if (s.empty()) return;
    flush();
    out_ += s;
  }

  // One line of verbatim text (a code block's), on a line of its own.
  void line(std::string_view s) {
    // Goes around write, which ignores empty text, because an empty line of code must still
    // appear.
    brk(1);
    flush();
    out_ += s;
  }

  void text(std::string_view t) {
    size_t i = 0;
    while (i < t.size()) {
      if (is_html_space(t[i])) {
        space();
        while (i < t.size() && is_html_space(t[i])) ++i;
        continue;
      }
      size_t end = i;
      while (end < t.size() && !is_html_space(t[end])) ++end;
      // The flush comes first because it writes the prefix and tells whether the word opens a
      // line. An inline writer's text will be placed by its caller, so it gets no line-start
      // escapes.
      bool line_begins = flush();
      escape_word(t.substr(i, end - i), line_begins && !inline_only_);
      i = end;
    }
  }

  // Markdown's own characters in text are written literally.
  void escape_word(std::string_view w, bool line_begins) {
    if (line_begins && !w.empty()) {
      char c = w[0];
      // At the start of a line these could be read as a heading, quote, list, underline or fence.
      // An asterisk is handled in the loop below wherever it stands.
      if (c == '#' || c == '>' || c == '-' || c == '+' || c == '=' || c == '~') out_ += '\\';
      size_t digits = 0;
      while (digits < w.size() && w[digits] >= '0' && w[digits] <= '9') ++digits;
      // A number followed by '.' or ')' would begin an ordered list: "2024." is written as
      // "2024\.". The digits are emitted here and removed, and the loop continues with the
      // punctuation.
      if (digits > 0 && digits < w.size() && (w[digits] == '.' || w[digits] == ')')) {
        out_.append(w.substr(0, digits));
        out_ += '\\';
        w.remove_prefix(digits);
      }
    }
    for (size_t i = 0; i < w.size(); ++i) {
      char c = w[i];
      switch (c) {
        case '\\': case '*': case '`': case '[': case ']':
          out_ += '\\';
          break;
        case '_': {
          // Inside a word an underscore cannot open or close emphasis.
          bool inner = i > 0 && i + 1 < w.size() && is_alnum(w[i - 1]) && is_alnum(w[i + 1]);
          // "snake_case" stays as it is, while "_x" becomes "\_x".
          if (!inner) out_ += '\\';
          break;
        }
        default:
          break;
      }
      out_ += c;
    }
  }

  // Opens a container. A break requested before it stays pending and is written ahead of the
  // marker; fresh_ suppresses only the first child's own request.
  void push(std::string first, std::string rest) {
    prefixes_.push_back({std::move(first), std::move(rest), false});
    fresh_ = true;
  }
  void pop() {
    prefixes_.pop_back();
    // After an empty container fresh_ would still be set and would swallow the break that follows
    // it.
    fresh_ = false;
  }

  // The children written inline, on their own.
  std::string inline_of(const GumboNode* n, size_t depth) {
    // Shares the abort state and continues the depth count, so nesting through inline writers
    // stays within the same bound.
    Writer w(shared_, true);
    w.children(n, depth);
    return w.take();
  }

  // ---- Elements -----------------------------------------------------------

  void element(const GumboNode* n, size_t depth) {
    GumboTag tag = n->v.element.tag;
    if (is_dropped(tag)) return;
    if (shared_.options.clean_content && is_furniture(n)) return;
    switch (tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
        std::string body = inline_of(n, depth);
        // A view into body, which therefore has to stay alive until the text is written.
        std::string_view t = trim(body);
        if (t.empty()) return;
        // Inside a link or table cell a heading marker would be literal text, so only the words
        // are kept, set apart by spaces.
        if (inline_only_) {
          space();
          write(t);
          space();
          return;
        }
        brk(2);
        // Gumbo numbers its heading tags in sequence, so H3 gives 2 + 1 = 3 marks.
        write(std::string(size_t(tag - GUMBO_TAG_H1) + 1, '#') + ' ');
        out_ += t;
        brk(2);
        return;
      }
      case GUMBO_TAG_BR:
        if (inline_only_) {
          space();
        } else if (!out_.empty() && !fresh_) {
          // Writes out a previous break first, so that two <br> in a row produce two line ends
          // rather than one.
          flush();
          breaks_ = std::max(breaks_, 1);
          hard_ = true;
        }
        return;
      case GUMBO_TAG_HR:
        if (inline_only_) return space();
        // The blank line matters: directly under a line of text, "---" would turn that text into a
        // heading.
        brk(2);
        write("---");
        brk(2);
        return;
      case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
        return code_block(n);
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT:
        return inline_code(n);
      case GUMBO_TAG_EM: case GUMBO_TAG_I:
        return wrap(n, depth, "*");
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        return wrap(n, depth, "**");
      case GUMBO_TAG_DEL: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE:
        return wrap(n, depth, "~~");
      case GUMBO_TAG_A:
        return link(n, depth);
      case GUMBO_TAG_IMG:
        return image(n);
      case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_MENU: case GUMBO_TAG_DIR:
        return list(n, depth);
      case GUMBO_TAG_LI:
        // Handles items found outside a list; those in a list are called from list with their own
        // marker.
        return item(n, depth, "- ");
      case GUMBO_TAG_BLOCKQUOTE:
        if (inline_only_) return children(n, depth);
        brk(2);
        push("> ", "> ");
        children(n, depth);
        pop();
        brk(2);
        return;
      case GUMBO_TAG_TABLE:
        return table(n, depth);
      default:
        break;
    }
    if (is_block(tag)) {
      brk(2);
      children(n, depth);
      brk(2);
    } else {
      children(n, depth);
    }
  }

  // Emphasis and strike-through: the delimiters hug the text, the spaces stay outside.
  void wrap(const GumboNode* n, size_t depth, const char* delimiter) {
    std::string body = inline_of(n, depth);
    std::string_view t = trim(body);
    if (t.empty()) {
      // Emphasis around nothing but whitespace still separates the words beside it, but empty
      // delimiters are not written.
      if (!body.empty()) space();
      return;
    }
    // Markdown does not accept a space just inside the delimiters, so "a<b> b </b>c" becomes "a
    // **b** c".
    if (is_html_space(body.front())) space();
    write(delimiter);
    out_ += t;
    out_ += delimiter;
    if (is_html_space(body.back())) space();
  }

  void inline_code(const GumboNode* n) {
    std::string code = plain_text(n, false);
    // A code span has to stay on one line, and its other characters are taken literally, so
    // nothing is escaped.
    for (char& c : code)
      if (c == '\n' || c == '\r') c = ' ';
    if (trim(code).empty()) return;
    size_t longest = 0, run = 0;
    for (char c : code) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // One backtick more than the longest run inside, so the content cannot close the span: "a`b"
    // is written as "``a`b``".
    std::string fence(longest + 1, '`');
    // A backtick at either edge would merge with the fence. Markdown removes the one space added
    // on both sides.
    bool pad = code.front() == '`' || code.back() == '`';
    write(fence);
    if (pad) out_ += ' ';
    out_ += code;
    if (pad) out_ += ' ';
    out_ += fence;
  }

  static std::string language_of(const GumboNode* n) {
    const char* cls = attribute(n, "class");
    if (!cls) return {};
    std::string_view s = cls;
    for (std::string_view prefix : {"language-", "lang-"}) {
      // The prefix has to start a class word: "hl language-cpp" gives "cpp", while "nolang-x" does
      // not count. The name then ends at whitespace or at a backtick, which the line opening a
      // fence may not contain.
      size_t at = s.find(prefix);
      while (at != std::string_view::npos && at > 0 && !is_html_space(s[at - 1])) at = s.find(prefix, at + 1);
      if (at == std::string_view::npos) continue;
      size_t begin = at + prefix.size(), end = begin;
      while (end < s.size() && !is_html_space(s[end]) && s[end] != '`') ++end;
      return std::string(s.substr(begin, end - begin));
    }
    return {};
  }

  // A <pre> is a fenced block; one that holds <code> elements is one block per
  // element (pages show variants of an example so), without the controls beside them.
  void code_block(const GumboNode* n) {
    // Only direct children count; a <code> nested deeper is read as part of the block's text.
    std::vector<const GumboNode*> codes;
    const GumboVector& kids = n->v.element.children;
    for (size_t i = 0; i < kids.length; ++i)
      if (is_tag(static_cast<const GumboNode*>(kids.data[i]), GUMBO_TAG_CODE))
        codes.push_back(static_cast<const GumboNode*>(kids.data[i]));
    std::string language = language_of(n);
    if (codes.empty()) return fenced(plain_text(n, false), language);
    for (const GumboNode* code : codes) {
      std::string own = language_of(code);
      // The <code> element's own language takes precedence over that of the <pre>.
      fenced(plain_text(code, false), own.empty() ? language : own);
    }
  }

  void fenced(std::string code, const std::string& language) {
    // A fence needs lines of its own, which an inline writer cannot give, so the code becomes
    // plain words on one line.
    if (inline_only_) {
      for (char& c : code)
        if (c == '\n' || c == '\r') c = ' ';
      if (!trim(code).empty()) {
        space();
        write(trim(code));
        space();
      }
      return;
    }
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    size_t longest = 0, run = 0;
    for (char c : code) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // At least three backticks, and one more than any run in the code: code that contains ``` is
    // fenced with four.
    std::string fence(std::max<size_t>(3, longest + 1), '`');
    brk(2);
    write(fence + language);
    size_t at = 0;
    // For "a\n\nb" the starts are 0, 2 and 3, giving "a", an empty line and "b"; then at becomes
    // 5, past the size of 4. Empty code produces no line between the fences.
    while (at <= code.size() && !code.empty()) {
      size_t end = code.find('\n', at);
      if (end == std::string::npos) end = code.size();
      std::string_view l(code.data() + at, end - at);
      // Input with CRLF endings would otherwise keep a carriage return at the end of each line.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
      at = end + 1;
    }
    line(fence);
    brk(2);
  }

  // Encodes what would end or break the part in parentheses: "a (1)" becomes "a%20%281%29". A '%'
  // is left alone, so escapes already in the URL are not encoded twice.
  static std::string destination(const char* url) {
    std::string out;
    for (const char* p = url; *p; ++p) {
      switch (*p) {
        case ' ': out += "%20"; break;
        case '(': out += "%28"; break;
        case ')': out += "%29"; break;
        case '<': out += "%3C"; break;
        case '>': out += "%3E"; break;
        case '\n': case '\r': case '\t': break;
        default: out += *p;
      }
    }
    return out;
  }

  static std::string title_part(const GumboNode* n) {
    const char* title = attribute(n, "title");
    if (!title || !*title) return {};
    // The leading space lets the callers append the result straight after the destination, and an
    // absent title adds nothing.
    std::string out = " \"";
    for (const char* p = title; *p; ++p) {
      if (*p == '"' || *p == '\\') out += '\\';
      out += is_html_space(*p) ? ' ' : *p;
    }
    return out + "\"";
  }

  void link(const GumboNode* n, size_t depth) {
    std::string body = inline_of(n, depth);
    std::string_view t = trim(body);
    const char* href = attribute(n, "href");
    std::string_view h = href ? trim(href) : std::string_view();
    // A link without text disappears, but whitespace inside it still keeps its neighbours apart.
    if (t.empty() && !body.empty()) space();
    if (t.empty()) return;
    if (is_html_space(body.front())) space();
    // Such a link leads nowhere in Markdown, so its text stands alone. 11 is the length of
    // "javascript:".
    if (h.empty() || h.substr(0, 11) == "javascript:") {
      write(t);
    } else {
      write("[");
      out_ += t;
      out_ += "](";
      // The trimmed view need not end at a zero byte, and destination reads up to one, so it gets
      // a string of its own.
      out_ += destination(std::string(h).c_str());
      out_ += title_part(n);
      out_ += ')';
    }
    if (is_html_space(body.back())) space();
  }

  void image(const GumboNode* n) {
    if (shared_.options.skip_images) return;
    const char* src = attribute(n, "src");
    if (!src || trim(src).empty()) return;
    std::string alt;
    if (const char* a = attribute(n, "alt")) {
      for (const char* p = a; *p; ++p) {
        // An unescaped bracket could end the image text too early.
        if (*p == '[' || *p == ']' || *p == '\\') alt += '\\';
        alt += is_html_space(*p) ? ' ' : *p;
      }
    }
    write("![" + alt + "](" + destination(std::string(trim(src)).c_str()) + title_part(n) + ")");
  }

  void list(const GumboNode* n, size_t depth) {
    if (inline_only_) return children(n, depth);
    bool ordered = n->v.element.tag == GUMBO_TAG_OL;
    long number = 1;
    if (const char* start = attribute(n, "start")) number = std::strtol(start, nullptr, 10);
    // Markdown allows at most nine digits in a list number. Text that is not a number is read as
    // 0, which is kept.
    if (number < 0 || number > 999999999) number = 1;
    // A list within an item follows on the next line; a list outside one is set off by a blank
    // line.
    brk(items_ ? 1 : 2);
    const GumboVector& kids = n->v.element.children;
    for (size_t i = 0; i < kids.length && !shared_.stopped; ++i) {
      auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (is_tag(kid, GUMBO_TAG_LI)) {
        item(kid, depth + 1, ordered ? fmt::format("{}. ", number++) : std::string("- "));
      } else {
        // Other children, such as a list placed directly inside a list, are written in the
        // ordinary way at this level.
        node(kid, depth + 1);
      }
    }
    brk(items_ ? 1 : 2);
  }

  void item(const GumboNode* n, size_t depth, std::string marker) {
    if (inline_only_) return children(n, depth);
    brk(1);
    // Later lines must line up behind the marker to belong to the item: "10. " needs four spaces,
    // "- " two.
    std::string indent(marker.size(), ' ');
    push(std::move(marker), std::move(indent));
    ++items_;
    children(n, depth);
    --items_;
    // An item with nothing in it still shows its marker.
    if (!prefixes_.back().used) write(" "), out_.pop_back();
    pop();
    brk(1);
  }

  // The node is kept because the header row's alignment is read after the text has been gathered.
  struct Cell {
    std::string text;
    size_t span = 1;
    const GumboNode* node = nullptr;
  };

  void table(const GumboNode* n, size_t depth) {
    if (inline_only_) return children(n, depth);
    std::vector<const GumboNode*> rows;
    const GumboNode* caption = nullptr;
    // Takes direct rows only. Those of a table nested in a cell are not mixed in; that table's
    // text becomes part of the cell.
    auto add_rows = [&](const GumboNode* parent) {
      const GumboVector& kids = parent->v.element.children;
      for (size_t i = 0; i < kids.length; ++i) {
        auto* kid = static_cast<const GumboNode*>(kids.data[i]);
        if (is_tag(kid, GUMBO_TAG_TR)) rows.push_back(kid);
      }
    };
    const GumboVector& kids = n->v.element.children;
    for (size_t i = 0; i < kids.length; ++i) {
      auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (is_tag(kid, GUMBO_TAG_TR)) rows.push_back(kid);
      else if (is_tag(kid, GUMBO_TAG_THEAD) || is_tag(kid, GUMBO_TAG_TBODY) || is_tag(kid, GUMBO_TAG_TFOOT)) add_rows(kid);
      else if (is_tag(kid, GUMBO_TAG_CAPTION)) caption = kid;
    }
    if (caption) {
      brk(2);
      std::string c = inline_of(caption, depth);
      text(c);  // already written Markdown; re-collapsing only touches its spaces
      brk(2);
    }
    std::vector<std::vector<Cell>> grid;
    size_t columns = 0;
    for (const GumboNode* row : rows) {
      std::vector<Cell> cells;
      size_t width = 0;
      const GumboVector& rk = row->v.element.children;
      for (size_t i = 0; i < rk.length && !shared_.stopped; ++i) {
        auto* cell = static_cast<const GumboNode*>(rk.data[i]);
        if (!is_tag(cell, GUMBO_TAG_TD) && !is_tag(cell, GUMBO_TAG_TH)) continue;
        if (shared_.options.clean_content && is_furniture(cell)) continue;
        // Row and cell are stepped over without a call to node, so their two levels are added by
        // hand.
        std::string body = inline_of(cell, depth + 2);
        std::string t;
        for (char c : trim(body)) {
          // A bare '|' would start a new column, and a cell has to fit on one line.
          if (c == '|') t += '\\';
          t += c == '\n' ? ' ' : c;
        }
        size_t span = 1;
        // Zero or text that is not a number counts as 1, and 1000 is cut to 64, so one attribute
        // cannot blow up the width of every row.
        if (const char* s = attribute(cell, "colspan")) span = size_t(std::clamp(std::atol(s), 1L, 64L));
        cells.push_back({std::move(t), span, cell});
        width += span;
      }
      if (cells.empty()) continue;
      // The width of a row is the sum of its spans; the widest row sets the number of columns.
      columns = std::max(columns, width);
      grid.push_back(std::move(cells));
    }
    if (grid.empty()) return;
    // A spanning cell is followed by empty ones and short rows are filled up. With three columns,
    // "a" over two and then "b" gives "| a | | b |", and "a" alone gives "| a | | |".
    auto render = [&](const std::vector<Cell>& cells) {
      std::string l = "|";
      size_t width = 0;
      for (const Cell& c : cells) {
        l += ' ';
        l += c.text.empty() ? "" : c.text;
        l += c.text.empty() ? "|" : " |";
        for (size_t k = 1; k < c.span; ++k) l += " |";
        width += c.span;
      }
      for (; width < columns; ++width) l += " |";
      return l;
    };
    brk(2);
    // A Markdown table needs a header, so the first row serves as one even when it has no <th>
    // cells.
    line(render(grid[0]));
    std::string separator = "|";
    size_t width = 0;
    for (const Cell& c : grid[0]) {
      const char* align = attribute(c.node, "align");
      std::string a = align ? align : "";
      // The align attribute takes precedence over the style; a value other than left, center or
      // right gives a plain column.
      if (a.empty()) {
        const char* style = attribute(c.node, "style");
        if (contains_ci(style, "text-align:center")) a = "center";
        else if (contains_ci(style, "text-align:right")) a = "right";
        else if (contains_ci(style, "text-align:left")) a = "left";
      }
      for (char& ch : a) ch = char(ch | 0x20);
      const char* cell = a == "center" ? " :---: |" : a == "right" ? " ---: |" : a == "left" ? " :--- |" : " --- |";
      // A spanning header cell passes its alignment to each column it covers, which keeps the
      // separator as wide as the rows.
      for (size_t k = 0; k < c.span; ++k) separator += cell;
      width += c.span;
    }
    for (; width < columns; ++width) separator += " --- |";
    line(separator);
    for (size_t r = 1; r < grid.size(); ++r) line(render(grid[r]));
    brk(2);
  }

  Shared& shared_;
  bool inline_only_;
  std::string out_;
  std::vector<Prefix> prefixes_;
  // 0 for no pending break, 1 for a new line, 2 for a blank line.
  int breaks_ = 0;
  bool space_ = false;
  bool lead_space_ = false;
  // Set when the pending break comes from a <br>, and cleared by the next flush.
  bool hard_ = false;
  bool line_start_ = false;
  // True from the opening of a container until its first output.
  bool fresh_ = false;
  // The number of items currently open; above zero, a list is nested.
  int items_ = 0;
};

}  // namespace

base::Result<std::string> html_to_markdown(std::string_view html, const HtmlConversion& options,
                                           const base::AbortToken& token) {
  if (html.size() > kMaxHtmlBytes)
    return base::fail(fmt::format("the HTML is {} bytes, more than the limit of {} bytes", html.size(), kMaxHtmlBytes));
  // Every tag needs a '<', so the count is an upper bound that costs one pass and no parsing.
  if (size_t tags = size_t(std::count(html.begin(), html.end(), '<')); tags > kMaxHtmlTags)
    return base::fail(fmt::format("the HTML has {} tags, more than the limit of {}", tags, kMaxHtmlTags));
  // Asked once more here because the parse below runs to its end without looking at the token.
  if (auto message = token.check_message()) return base::fail(*message);
  if (nesting_work(html) > kMaxHtmlNestingWork)
    return base::fail(fmt::format("the HTML nests its elements too deeply to convert (more than {} element levels "
                                  "summed over its tags)",
                                  kMaxHtmlNestingWork));

  // Owns the tree. It is declared before the parse and lives until the return, and its destructor
  // replaces Gumbo's own release of the output.
  Allocations allocations;
  GumboOptions gumbo = kGumboDefaultOptions;
  gumbo.allocator = &Allocations::allocate;
  gumbo.deallocator = &Allocations::release;
  gumbo.userdata = &allocations;
  gumbo.max_errors = 0;  // the parse errors are not wanted, only the tree
  GumboOutput* parsed = gumbo_parse_with_options(&gumbo, html.data(), html.size());
  if (!parsed) return base::fail("the HTML could not be parsed");

  Shared shared{options, token, 0, std::nullopt};
  const GumboNode* root = parsed->document;
  // The walk then starts at the main element, so what lies outside it is not visited at all.
  if (options.clean_content) root = main_content(root);
  Writer writer(shared, false);
  writer.node(root, 0);
  // The walk can end early, and then the text is incomplete, so the abort message is returned in
  // its place.
  if (shared.stopped) return base::fail(*shared.stopped);
  return writer.take();
}

}  // namespace vorn::text
