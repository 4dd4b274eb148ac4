// page_assets.h - the report page's own HTML template, style sheet and
// script, compiled in from page.html, page.css and page.js.
#pragma once

namespace korvane::report::page_assets {

extern const char kHTML[];
extern const char kCSS[];
extern const char kJS[];

}  // namespace korvane::report::page_assets
