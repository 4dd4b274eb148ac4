// html_page.cpp - see html_page.h.
#include "report/page/html_page.h"

#include <cstring>

#include "page_assets.h"

namespace korvane::report {

namespace {

// The template's slots. Text put into a slot is never searched again, so
// nothing from the data can fill another slot.
struct Slot {
    const char* marker;
    const std::string* value;
};

// Copies the template up to each "{{", then the matching slot's value: "a{{title}}b" with the
// title "T" gives "aTb". `sizeHint` affects only the space reserved.
std::string FillSlots(std::string_view templ, const Slot* slots, size_t slotCount,
                      size_t sizeHint) {
    std::string page;
    page.reserve(templ.size() + sizeHint);
    size_t pos = 0;
    while (pos < templ.size()) {
        const size_t open = templ.find("{{", pos);
        if (open == std::string_view::npos) break;
        const Slot* found = nullptr;
        for (size_t i = 0; i < slotCount && found == nullptr; ++i) {
            if (templ.compare(open, std::strlen(slots[i].marker), slots[i].marker) == 0)
                found = &slots[i];
        }
        // An unknown marker is no error: its two braces are copied and the search goes on behind
        // them, so the marker appears in the page as written.
        const size_t resume = found != nullptr ? open + std::strlen(found->marker) : open + 2;
        page.append(templ, pos, open - pos);
        page.append(found != nullptr ? *found->value : std::string(templ.substr(open, 2)));
        pos = resume;
    }
    // When a marker ends the template, `pos` equals its size and this adds nothing.
    page.append(templ, pos, std::string_view::npos);
    return page;
}

void AppendUnicodeEscape(std::string& out, const char* hex4) {
    out += "\\u";
    out += hex4;
}

}  // namespace

// Each character is read from `text` and never from `out`, so '<' becomes "&lt;" and the new '&'
// is not escaped again.
std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string EscapeJsonForScript(std::string_view json) {
    std::string out;
    out.reserve(json.size() + json.size() / 16);
    // Goes by index because a line separator is three bytes long. The bounds test comes before the
    // look ahead, so a sequence cut off at the end is copied byte by byte.
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            AppendUnicodeEscape(out, "003c");
        } else if (c == '>') {
            AppendUnicodeEscape(out, "003e");
        } else if (c == '&') {
            AppendUnicodeEscape(out, "0026");
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // U+2028 and U+2029 in UTF-8: line ends to older script parsers.
            AppendUnicodeEscape(out, json[i + 2] == '\xA8' ? "2028" : "2029");
            // With the loop's own step this passes all three bytes.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The title is escaped as HTML and the data as JSON in a script, while the style sheet and script
// go in as they stand.
std::string RenderHtmlPage(const std::string& jsonText, const std::string& title) {
    const std::string htmlTitle = EscapeHtml(title);
    const std::string style = page_assets::kCSS;
    const std::string script = page_assets::kJS;
    const std::string data = EscapeJsonForScript(jsonText);
    // The slots point at the strings above, which must live until FillSlots returns.
    const Slot slots[] = {
        {"{{title}}", &htmlTitle},
        {"{{style}}", &style},
        {"{{script}}", &script},
        {"{{data}}", &data},
    };
    // A low hint costs a reallocation, not a wrong page.
    const size_t hint = data.size() + style.size() + script.size() + 2 * htmlTitle.size();
    return FillSlots(page_assets::kHTML, slots, sizeof slots / sizeof slots[0], hint);
}

}  // namespace korvane::report
