// pugixml_client.exe CASE - a program that uses pugixml.dll (the real
// library, built from its pinned source) under the checked DLL, one case a
// run: "clean" uses it correctly throughout and prints nothing; the others
// make one fault each in this file's own code. check_library_clients.sh reads
// the lines marked "// case: NAME" and what the DLL says of them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pugixml.hpp"

namespace {

volatile uintptr_t sink;

// A catalogue of 300 books: a document larger than one of pugixml's pages,
// so that it allocates pages of its own beside the copy of its text.
std::string Catalogue() {
    std::string text = "<?xml version=\"1.0\"?>\n<catalogue shop=\"north\">";
    char book[160];
    for (int i = 0; i < 300; ++i) {
        snprintf(book, sizeof book,
                 "<book id=\"b%d\" price=\"%d.50\"><title>Title %d</title><year>%d</year></book>",
                 i, i % 40, i, 1900 + i % 120);
        text += book;
    }
    return text + "</catalogue>";
}

// Collects a save in a buffer that pugixml's own allocation function (malloc
// by default) makes and grows, as a program hands its text on to C code.
class LibraryBufferWriter : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override {
        if (nSize + size + 1 > nCapacity) Grow(nSize + size + 1);
        memcpy(szText + nSize, data, size);
        nSize += size;
        szText[nSize] = '\0';
    }
    // The text, which the caller now owns.
    char* Take() {
        char* taken = szText;
        szText = nullptr;
        nSize = nCapacity = 0;
        return taken;
    }
    ~LibraryBufferWriter() override {
        if (szText != nullptr) pugi::get_memory_deallocation_function()(szText);
    }

private:
    __attribute__((noinline)) void Grow(size_t needed) {
        size_t grown = nCapacity * 2 > needed ? nCapacity * 2 : needed;
        char* bigger =
            static_cast<char*>(pugi::get_memory_allocation_function()(grown));  // case: save-buffer
        if (nSize != 0) memcpy(bigger, szText, nSize);
        if (szText != nullptr) pugi::get_memory_deallocation_function()(szText);
        szText = bigger;
        nCapacity = grown;
    }

    char* szText = nullptr;
    size_t nSize = 0;
    size_t nCapacity = 0;
};

// A copy of TEXT in a buffer from pugixml's allocation function, for
// load_buffer_inplace_own, which frees it with the document.
char* LibraryCopy(const std::string& text) {
    char* copy =
        static_cast<char*>(pugi::get_memory_allocation_function()(text.size()));  // case: copy
    memcpy(copy, text.data(), text.size());
    return copy;
}

void Expect(bool holds, const char* what) {
    if (!holds) printf("not so: %s\n", what);
}

__attribute__((noinline)) void Clean() {
    const std::string text = Catalogue();
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_string(text.c_str());
    Expect(result, "the catalogue parses");

    // Walk it.
    pugi::xml_node catalogue = doc.child("catalogue");
    int books = 0;
    double total = 0;
    for (pugi::xml_node book : catalogue.children("book")) {
        ++books;
        total += book.attribute("price").as_double();
    }
    Expect(books == 300, "300 books");
    Expect(total == 300 * 0.5 + 7 * (39 * 40 / 2) + 19 * 20 / 2, "the prices' sum");
    pugi::xpath_node_set old = doc.select_nodes("/catalogue/book[year < 1910]");
    Expect(old.size() == 30, "30 books before 1910");

    // Change it: remove the old books, add new ones with a long text (past
    // pugixml's large-allocation threshold, a block of its own), rename.
    for (const pugi::xpath_node& node : old) catalogue.remove_child(node.node());
    for (int i = 0; i < 100; ++i) {
        pugi::xml_node book = catalogue.append_child("book");
        book.append_attribute("id") = ("n" + std::to_string(i)).c_str();
        book.append_attribute("price") = 12.25;
        book.append_child("title").text().set(std::string(i == 7 ? 20000 : 20, 'x').c_str());
    }
    catalogue.attribute("shop").set_value("south and far away from here");
    catalogue.set_name("books");

    // Save it twice (to a std::string's stream and to a buffer of the
    // library's allocation function), then parse the save back.
    struct StringWriter : pugi::xml_writer {
        std::string s;
        void write(const void* data, size_t size) override {
            s.append(static_cast<const char*>(data), size);
        }
    } saved;
    doc.save(saved, "  ");
    LibraryBufferWriter buffer;
    doc.save(buffer, "  ");
    char* taken = buffer.Take();
    Expect(saved.s == taken, "both saves hold the same text");
    pugi::get_memory_deallocation_function()(taken);

    pugi::xml_document again;
    Expect(again.load_buffer_inplace_own(LibraryCopy(saved.s), saved.s.size()), "the save parses");
    Expect(again.child("books").select_nodes("book").size() == 370, "370 books saved");
    Expect(strlen(again.select_node("//book[@id='n7']/title").node().text().get()) == 20000,
           "the long title");

    // A copy of the document, then both emptied.
    pugi::xml_document copy;
    copy.reset(again);
    Expect(copy.child("books").first_child().attribute("id").value() == std::string("b10"),
           "the copy");
    again.reset();
    copy.reset();
}

// The document is never deleted: its object, the copy of its text and its
// pages are all left.
__attribute__((noinline)) void LeakedDocument() {
    const std::string text = Catalogue();
    pugi::xml_document* doc = new pugi::xml_document;  // case: leak-object
    doc->load_string(text.c_str());                    // case: leak-parse
    sink = reinterpret_cast<uintptr_t>(doc);
}

// A save that pugixml's allocation function holds, given to delete.
__attribute__((noinline)) void SaveGivenToDelete() {
    pugi::xml_document doc;
    doc.load_string("<a><b/></a>");
    LibraryBufferWriter buffer;
    doc.save(buffer);  // case: save
    char* text = buffer.Take();
    delete text;  // case: save-delete
}

// A buffer that the document owns (load_buffer_inplace_own), freed by the
// program too; the document frees it again when it is reset.
__attribute__((noinline)) void OwnedBufferFreedTwice() {
    const std::string text = Catalogue();
    pugi::xml_document doc;
    char* owned = LibraryCopy(text);  // case: owned
    doc.load_buffer_inplace_own(owned, text.size());
    pugi::get_memory_deallocation_function()(owned);  // case: owned-free
    doc.reset();                                      // case: owned-reset
}

// The text copied into its buffer with its terminating zero, one byte past
// the block; the document reads the buffer, and frees it when it is reset.
__attribute__((noinline)) void OverrunBufferTheLibraryReads() {
    const char kText[] = "<a><b>overrun</b></a>";
    void* buffer = pugi::get_memory_allocation_function()(strlen(kText));  // case: overrun
    memcpy(buffer, kText, sizeof kText);
    pugi::xml_document doc;
    doc.load_buffer_inplace_own(buffer, strlen(kText));
    Expect(strcmp(doc.child("a").child_value("b"), "overrun") == 0, "the overrun buffer parses");
    doc.reset();  // case: overrun-reset
}

}  // namespace

int main(int argc, char** argv) {
    const char* which = argc > 1 ? argv[1] : "clean";
    if (strcmp(which, "clean") == 0)
        Clean();
    else if (strcmp(which, "leak") == 0)
        LeakedDocument();
    else if (strcmp(which, "delete") == 0)
        SaveGivenToDelete();
    else if (strcmp(which, "double-free") == 0)
        OwnedBufferFreedTwice();
    else if (strcmp(which, "overrun") == 0)
        OverrunBufferTheLibraryReads();
    else {
        printf("no case %s\n", which);
        return 2;
    }
    return 0;
}
