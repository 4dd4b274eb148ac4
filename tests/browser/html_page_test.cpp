// RenderHtmlPage in-process: the page is one self-contained document, its
// title is escaped, and no text of the data can end the data element or
// start markup, while the data still means the same.
#include <gtest/gtest.h>

#include <string>

#include "pool/fast_mem_pool.h"
#include "report/page/html_page.h"
#include "report/page/page_assets.h"

using korvane::report::EscapeHtml;
using korvane::report::EscapeJsonForScript;
using korvane::report::RenderHtmlPage;

namespace {

const std::string kDataOpen = "<script type=\"application/json\" id=\"korvane-data\">";

// The data element's text as it stands in the page.
std::string EmbeddedData(const std::string& page) {
    const size_t open = page.find(kDataOpen);
    if (open == std::string::npos) return "(no data element)";
    const size_t start = open + kDataOpen.size();
    const size_t end = page.find("</script>", start);
    return page.substr(start, end - start);
}

// Undoes the five escapes the page writes (a JSON parser would read them the
// same way inside strings).
std::string Unescape(std::string text) {
    const std::pair<const char*, const char*> escapes[] = {{"\\u003c", "<"},
                                                           {"\\u003e", ">"},
                                                           {"\\u0026", "&"},
                                                           {"\\u2028", "\xE2\x80\xA8"},
                                                           {"\\u2029", "\xE2\x80\xA9"}};
    for (const auto& [from, to] : escapes) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, std::string(from).size(), to);
        }
    }
    return text;
}

// The digits that follow `before` in `text`; empty when it is not there.
std::string NumberAfter(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    if (at == std::string::npos) return "";
    const size_t start = at + before.size();
    return text.substr(start, text.find_first_not_of("0123456789", start) - start);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(HtmlEscape, EveryMarkupCharacterBecomesAReference) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"plain title", "plain title"},
        {"a & b", "a &amp; b"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"\"double\" 'single'", "&quot;double&quot; &#39;single&#39;"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeHtml(c.text), c.expected) << c.text;
}

TEST(JsonForScript, MarkupAndLineSeparatorsBecomeUnicodeEscapes) {
    const struct {
        std::string json, expected;
    } cases[] = {
        {R"({"file":"</script><b>"})", R"({"file":"\u003c/script\u003e\u003cb\u003e"})"},
        {R"(["<!--", "-->", "&amp;"])", R"(["\u003c!--", "--\u003e", "\u0026amp;"])"},
        {"[\"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c\"]",
         R"(["a\u2028b\u2029c"])"},
        // Other characters of the same lead byte, and a cut sequence at the end, pass unchanged.
        {"[\"\xE2\x80\xA6\"]\xE2\x80", "[\"\xE2\x80\xA6\"]\xE2\x80"},
        {R"({"n":-2147483648,"s":"Z:\\work\\a.cpp"})",
         R"({"n":-2147483648,"s":"Z:\\work\\a.cpp"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeJsonForScript(c.json), c.expected) << c.json;
        EXPECT_EQ(Unescape(EscapeJsonForScript(c.json)), c.json) << "same value after parsing";
    }
}

TEST(RenderHtmlPage, DataCannotEndItsElementAndTitleIsText) {
    const std::string json =
        R"({"format":"korvane-capture","version":1,"source":"</script><script>alert(1)</script>",)"
        "\"log\":[{\"timeMs\":null,\"pid\":null,\"text\":\"<!-- & "
        "-->\xE2\x80\xA8\"}],\"snapshots\":[]}";
    const std::string title = "</title><script>alert('t')</script> & co";
    const std::string page = RenderHtmlPage(json, title);

    const std::string data = EmbeddedData(page);
    EXPECT_EQ(data.find_first_of("<>&"), std::string::npos) << data;
    EXPECT_EQ(Unescape(data), json);
    EXPECT_EQ(Count(page, kDataOpen), 1u);
    EXPECT_EQ(Count(page,
                    "<title>&lt;/title&gt;&lt;script&gt;alert(&#39;t&#39;)&lt;/script&gt; &amp; "
                    "co</title>"),
              1u);
    EXPECT_EQ(page.find(title), std::string::npos) << "the raw title must not appear";
    EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
}

TEST(RenderHtmlPage, IsOneSelfContainedDocument) {
    const std::string page = RenderHtmlPage(R"({"snapshots":[]})", "t");
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    EXPECT_EQ(page.find("{{"), std::string::npos) << "a template slot left unfilled";
    // Inline style and script only; nothing is loaded from anywhere.
    EXPECT_EQ(Count(page, "<style>"), 1u);
    EXPECT_EQ(Count(page, "<script"), 2u);
    EXPECT_EQ(Count(page, "</script>"), 2u) << "the page's own script must not hold </script>";
    EXPECT_EQ(Count(page, "</style>"), 1u);
    for (const char* fetch : {"src=", "href=", "@import", "url("}) {
        EXPECT_EQ(page.find(fetch), std::string::npos) << fetch;
    }
    EXPECT_EQ(Count(page, "http:") + Count(page, "https:"),
              Count(page, "http://www.w3.org/2000/svg"))
        << "no address but the SVG namespace";
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos) << "the page forbids every load";
    for (const char* hook :
         {"id=\"call-sites\"", "id=\"snapshots\"", "id=\"pool-map\"", "id=\"timeline\""}) {
        EXPECT_NE(page.find(hook), std::string::npos) << hook;
    }
}

TEST(RenderHtmlPage, SlotMarkersInTheDataStayData) {
    const std::string json = R"({"source":"{{title}} {{data}} {{script}}"})";
    const std::string page = RenderHtmlPage(json, "{{style}}");
    EXPECT_EQ(Unescape(EmbeddedData(page)), json);
    EXPECT_EQ(Count(page, "<title>{{style}}</title>"), 1u);
}

// The page draws and names the pool's chunks by a count of its own.
TEST(HtmlPage, ChunkCountIsThePoolsOwn) {
    namespace assets = korvane::report::page_assets;
    const std::string chunks = std::to_string(korvane::pool::kChunkCount);
    EXPECT_EQ(NumberAfter(assets::kJS, "const CHUNKS = "), chunks);
    EXPECT_NE(std::string(assets::kHTML).find("The " + chunks + " chunks of 4 MiB"),
              std::string::npos);
}
