// html_page.h - one self-contained HTML page (inline CSS, JS and SVG, no
// network) that shows a parsed capture: a timeline of its snapshots, the
// selected snapshot's call sites and its pool map.
#pragma once

#include <string>
#include <string_view>

namespace korvane::report {

// A whole self-contained HTML page for the capture JSON `jsonText`, titled
// `title`. The JSON is embedded in <script type="application/json"
// id="korvane-data">, with every character that could end the element or
// start markup written as a \u escape.
std::string RenderHtmlPage(const std::string& jsonText, const std::string& title);

// `text` with & < > " ' as character references: safe in element text and
// in quoted attribute values.
std::string EscapeHtml(std::string_view text);

// `json` with < > & U+2028 U+2029 as \u escapes. Those can stand only in
// JSON strings, where the escape means the same character, so the result
// parses to the same value and cannot end a <script> element.
std::string EscapeJsonForScript(std::string_view json);

}  // namespace korvane::report
