/*
 * Feeds HTML to `html_to_markdown` and compares the Markdown, or the error, with what is expected.
 * Tests of successful conversions go through `convert`, which turns an error into a test failure;
 * tests of refused input call the converter directly and read the error from its result. `repeat`
 * builds the large inputs, and in the scaling test the expected outputs too.
 */
#include "vorn-text/html.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace vorn::text;

namespace {

// The expectation here is not fatal: on an error the test records the message and goes on with an
// empty string, since gtest's fatal `ASSERT_` macros cannot be used in a function that returns a
// value. The message is read only when the check fails.
std::string convert(const std::string& html, HtmlConversion options = {}) {
  auto r = html_to_markdown(html, options);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r ? *r : std::string();
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Some outputs depend on the content: text holding three backticks gets a fence of four, a
// paragraph under `10. ` is indented by the four columns of that marker, spaces just inside `<b>`
// move outside the asterisks, and a cell with `colspan=2` is followed by an empty one.
TEST(HtmlToMarkdown, WritesEachConstruct) {
  struct Case {
    const char* html;
    const char* markdown;
  } cases[] = {
      {"<h1>Title</h1><h3>Sub <em>x</em></h3>", "# Title\n\n### Sub *x*"},
      {"<p>one</p><p>two\n   three</p>", "one\n\ntwo three"},
      {"<p>a<b> bold </b>c <i>it</i>d <del>gone</del></p>", "a **bold** c *it*d ~~gone~~"},
      {"<p><a href=\"http://x.org/a b\" title=\"T &quot;q&quot;\">the link</a> and <a name=\"n\">anchor </a>text</p>",
       "[the link](http://x.org/a%20b \"T \\\"q\\\"\") and anchor text"},
      {"<p><img src=\"i.png\" alt=\"an [image]\"></p>", "![an \\[image\\]](i.png)"},
      {"<ul><li>one</li><li>two<ul><li>nested</li></ul></li></ul><p>after</p>", "- one\n- two\n  - nested\n\nafter"},
      {"<ol start=\"9\"><li>nine</li><li><p>ten</p><p>more</p></li></ol>", "9. nine\n10. ten\n\n    more"},
      {"<pre><code class=\"language-js\">let a = 1;\n\nif (a &lt; 2) {}\n</code></pre>", "```js\nlet a = 1;\n\nif (a < 2) {}\n```"},
      {"<pre>has ``` inside</pre>", "````\nhas ``` inside\n````"},
      {"<p>use <code>a`b</code> or <code>x</code></p>", "use ``a`b`` or `x`"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote><p>out</p>", "> q1\n>\n> q2\n\nout"},
      {"<blockquote>outer<blockquote>inner</blockquote></blockquote>", "> outer\n>\n> > inner"},
      {"<table><tr><th>A</th><th align=\"right\">B|C</th></tr><tr><td>1</td><td>2<br>3</td></tr><tr><td colspan=2>wide</td></tr></table>",
       "| A | B\\|C |\n| --- | ---: |\n| 1 | 2 3 |\n| wide | |"},
      {"<p>line one<br>line two</p>", "line one  \nline two"},
      {"<p>x</p><hr><p>y</p>", "x\n\n---\n\ny"},
      {"<p>&lt;tag&gt; &amp; &copy; &#x41;</p>", "<tag> & \xC2\xA9 A"},
      {"<p>* star _under_ snake_case [br] back\\slash</p>", "\\* star \\_under\\_ snake_case \\[br\\] back\\\\slash"},
      {"<p># not</p><p>1. not</p><p>- not</p>", "\\# not\n\n1\\. not\n\n\\- not"},
      {"<head><title>T</title><style>p{}</style></head><body><script>x()</script><p>kept</p><noscript>n</noscript></body>", "kept"},
      {"<ul><li></li><li>b</li></ul>", "- \n- b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.html), c.markdown) << c.html;
}

TEST(HtmlToMarkdown, ImagesAndCleaningFollowTheOptions) {
  const std::string page =
      "<body><nav><a href=\"/\">Home</a></nav><div class=\"cookie-banner\">Accept cookies</div>"
      "<main><h1>Article</h1><p>Body <img src=\"a.png\" alt=\"pic\"></p><div hidden>secret</div></main>"
      "<footer>Copyright</footer></body>";
  // By default nothing is left out: navigation, banner, footer and even the `hidden` element give
  // text.
  EXPECT_EQ(convert(page),
            "[Home](/)\n\nAccept cookies\n\n# Article\n\nBody ![pic](a.png)\n\nsecret\n\nCopyright");
  // The second option drops images, and the space before the image goes with it.
  EXPECT_EQ(convert(page, {false, true}), "[Home](/)\n\nAccept cookies\n\n# Article\n\nBody\n\nsecret\n\nCopyright");
  // The first option cleans: of this page only the content of `<main>` stays, without its hidden
  // part.
  EXPECT_EQ(convert(page, {true, false}), "# Article\n\nBody ![pic](a.png)");
  // Without a marked main part, cleaning drops the furniture around the content.
  EXPECT_EQ(convert("<div id=\"sidebar\">side</div><aside>a</aside><div role=\"search\">s</div><p>text</p>", {true, false}), "text");
}

TEST(HtmlToMarkdown, StaysWithinItsBounds) {
  // Deep nesting: a result where the parser's work stays bounded, a clear error beyond.
  std::string deep = repeat("<div>", 20000) + "deep text" + repeat("</div>", 20000);
  EXPECT_EQ(convert(deep), "deep text");
  std::string deeper = repeat("<div>", 100000) + "x";
  auto r = html_to_markdown(deeper, {});
  ASSERT_FALSE(r.ok());
  // `rfind` with position 0 tests for a prefix, so the message may go on after these words.
  EXPECT_EQ(r.error().message.rfind("the HTML nests its elements too deeply to convert", 0), 0u);
  // Deep lists and quotes past the writer's depth bound come out as their text.
  std::string lists = repeat("<ul><li>", 2000) + "item";
  EXPECT_NE(convert(lists).find("item"), std::string::npos);
  // One byte over the size limit, then below one tag over the tag limit: both must give an error,
  // not a shortened result.
  std::string big(kMaxHtmlBytes + 1, 'a');
  EXPECT_FALSE(html_to_markdown(big, {}).ok());
  std::string tags = repeat("<br>", kMaxHtmlTags + 1);
  EXPECT_FALSE(html_to_markdown(tags, {}).ok());
}

// Pages of one construct repeated many times (a wide or long table, cells outside any table,
// a long list, text and entity runs, unclosed elements) come out as that construct repeated.
TEST(HtmlToMarkdown, RepeatedConstructsScaleAsRepeated) {
  // Separators stand between items, so the first item is written apart and the rest repeated `n -
  // 1` times: three list items would give `- x\n- x\n- x`. The entity case ends without a space
  // because the paragraph's trailing one is trimmed.
  const size_t n = 20000;
  struct Case {
    std::string html;
    std::string markdown;
  } cases[] = {
      {"<table><tr>" + repeat("<td>x", n), "|" + repeat(" x |", n) + "\n|" + repeat(" --- |", n)},
      {"<table>" + repeat("<tr><td>x", n), "| x |\n| --- |" + repeat("\n| x |", n - 1)},
      {repeat("<td>x", n), repeat("x", n)},
      {"<ul>" + repeat("<li>x", n), "- x" + repeat("\n- x", n - 1)},
      {repeat("<p>x", n), "x" + repeat("\n\nx", n - 1)},
      {"<p>" + repeat("&amp;&lt;&#x263a; ", n), repeat("&<\u263a ", n - 1) + "&<\u263a"},
      {repeat("<span a=1 b=2 c=3 d=4 e=5>y</span>", n), repeat("y", n)},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.html), c.markdown) << c.html.substr(0, 40);
}

TEST(HtmlToMarkdown, StopsWhenAborted) {
  auto state = std::make_shared<vorn::base::AbortState>();
  // Aborting before the call makes the outcome independent of timing.
  state->abort(vorn::base::AbortReason::Signal);
  vorn::base::AbortToken token(state, std::nullopt);
  auto r = html_to_markdown(repeat("<p>x</p>", 10000), {}, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Aborted: Signal");
}
