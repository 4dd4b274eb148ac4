// tinyxml2_client.exe CASE - a program built with tinyxml2 (the real
// library, from its pinned source; it allocates with new and delete) under
// the checked DLL: "clean" uses it correctly and prints nothing,
// "leak" never deletes its document. check_library_clients.sh reads the
// lines marked "// case: NAME".
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tinyxml2.h"

namespace {

volatile uintptr_t sink;

std::string Orders() {
    std::string text = "<?xml version=\"1.0\"?><orders region=\"west\">";
    char order[128];
    for (int i = 0; i < 200; ++i) {
        snprintf(order, sizeof order,
                 "<order id=\"%d\" qty=\"%d\"><item>part %d</item><!-- n%d --></order>", i, i % 7,
                 i, i);
        text += order;
    }
    return text + "</orders>";
}

void Expect(bool holds, const char* what) {
    if (!holds) printf("not so: %s\n", what);
}

__attribute__((noinline)) void Clean() {
    const std::string text = Orders();
    tinyxml2::XMLDocument doc;
    Expect(doc.Parse(text.c_str(), text.size()) == tinyxml2::XML_SUCCESS, "the orders parse");

    // Walk it.
    tinyxml2::XMLElement* orders = doc.FirstChildElement("orders");
    int count = 0, quantity = 0;
    for (tinyxml2::XMLElement* order = orders->FirstChildElement("order"); order != nullptr;
         order = order->NextSiblingElement("order")) {
        ++count;
        quantity += order->IntAttribute("qty");
    }
    Expect(count == 200, "200 orders");
    Expect(quantity == 28 * 21 + (0 + 1 + 2 + 3), "the quantities' sum");

    // Change it: delete the orders of quantity 0, add some, rename an
    // attribute's value and give a text a long value.
    for (tinyxml2::XMLElement* order = orders->FirstChildElement("order"); order != nullptr;) {
        tinyxml2::XMLElement* next = order->NextSiblingElement("order");
        if (order->IntAttribute("qty") == 0) orders->DeleteChild(order);
        order = next;
    }
    for (int i = 0; i < 50; ++i) {
        tinyxml2::XMLElement* order = doc.NewElement("order");
        order->SetAttribute("id", 1000 + i);
        order->SetAttribute("qty", 9);
        order->InsertNewChildElement("item")->SetText(std::string(i == 3 ? 5000 : 12, 'y').c_str());
        orders->InsertEndChild(order);
    }
    orders->SetAttribute("region", "east, and further than that");
    orders->InsertFirstChild(doc.NewComment("changed"));

    // Save it to a string, parse the save back, and copy it.
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    tinyxml2::XMLDocument again;
    Expect(again.Parse(printer.CStr()) == tinyxml2::XML_SUCCESS, "the save parses");
    int saved = 0;
    for (tinyxml2::XMLElement* order = again.RootElement()->FirstChildElement("order");
         order != nullptr; order = order->NextSiblingElement("order"))
        ++saved;
    Expect(saved == 200 - 29 + 50, "221 orders saved");
    tinyxml2::XMLDocument copy;
    again.DeepCopy(&copy);
    Expect(strcmp(copy.RootElement()->Attribute("region"), "east, and further than that") == 0,
           "the copy");
    again.Clear();
}

// The document is never deleted: its object and its nodes' blocks are left.
__attribute__((noinline)) void LeakedDocument() {
    const std::string text = Orders();
    tinyxml2::XMLDocument* doc = new tinyxml2::XMLDocument;  // case: leak-object
    doc->Parse(text.c_str(), text.size());                   // case: leak-parse
    sink = reinterpret_cast<uintptr_t>(doc);
}

}  // namespace

int main(int argc, char** argv) {
    const char* which = argc > 1 ? argv[1] : "clean";
    if (strcmp(which, "clean") == 0)
        Clean();
    else if (strcmp(which, "leak") == 0)
        LeakedDocument();
    else {
        printf("no case %s\n", which);
        return 2;
    }
    return 0;
}
