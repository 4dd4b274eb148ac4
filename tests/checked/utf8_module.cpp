// A module whose one function claims a source file in a folder named in
// Cyrillic and Chinese (a #line), built with DWARF 4 (dbghelp reads it) and
// DWARF 5 (Korvane's reader does): the reports must name it in UTF-8.
#line 4 "/korvane-модуль-模块/utf8_module.cpp"
extern "C" __declspec(dllexport) __attribute__((noinline)) int FromUtf8Folder(int x) {
    return x * 3 + 1;
}
