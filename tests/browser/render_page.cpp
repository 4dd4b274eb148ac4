// korvane-render-page JSON_FILE TITLE OUT_HTML - writes the report page for
// a capture JSON file, so that the browser tests and the page bench can
// render JSON of their own through RenderHtmlPage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "report/page/html_page.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: korvane-render-page JSON_FILE TITLE OUT_HTML\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream json;
    json << in.rdbuf();
    const std::string page = korvane::report::RenderHtmlPage(json.str(), argv[2]);
    std::ofstream out(argv[3], std::ios::binary);
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
    if (!out) {
        std::cerr << "cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
