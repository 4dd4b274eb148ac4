/*
 * Reads 32-bit PE images through one kind of function, RvaReader, so that the same parsing of
 * headers, names and exports serves a live process and a file on disk. ProcessReader adds the RVA
 * to a module's base, while ImageFile turns it into a file offset through the section table.
 * ModuleList keeps the modules by base address and reads a size or an export table at the first
 * lookup that needs it. Both are dropped when a module is added at the same base or removed.
 */
#include "monitor/process_modules.h"

#include <algorithm>
#include <functional>

#include "monitor/text_encoding.h"

namespace korvane::monitor {

namespace {
constexpr uint32_t kMaxImports = 4096;
constexpr uint32_t kMaxNames = 65536;
constexpr size_t kMaxName = 512;

// Reads `size` bytes at an image's relative address; false when it cannot.
using RvaReader = std::function<bool(uint32_t rva, void* target, size_t size)>;

// Accepts PE32 only: a 64-bit image has another optional header magic and is refused. e_lfanew is
// signed, so it must be found positive before the cast to an unsigned offset.
bool ReadHeaders(const RvaReader& read, IMAGE_NT_HEADERS32& nt) {
    IMAGE_DOS_HEADER dos = {};
    if (!read(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0)
        return false;
    return read(static_cast<uint32_t>(dos.e_lfanew), &nt, sizeof nt) &&
           nt.Signature == IMAGE_NT_SIGNATURE &&
           nt.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC;
}

// Reads up to the terminating zero in pieces of 64 bytes, halving a piece that cannot be read:
// with 20 readable bytes left, 64 and 32 fail, 16 are taken, and the next round takes 4. The limit
// is tested between pieces, so a name can pass kMaxName by less than one piece.
std::string ReadName(const RvaReader& read, uint32_t rva) {
    std::string name;
    char piece[64];
    while (name.size() < kMaxName) {
        // A name near the image's end may not fill a whole piece.
        size_t size = sizeof piece;
        while (size > 0 && !read(rva + name.size(), piece, size)) size /= 2;
        if (size == 0) break;
        size_t end = std::find(piece, piece + size, '\0') - piece;
        name.append(piece, end);
        if (end < size) break;
    }
    return name;
}

// The exports: each named function's RVA and name.
std::vector<std::pair<uint32_t, std::string>> ReadExports(const RvaReader& read) {
    std::vector<std::pair<uint32_t, std::string>> exports;
    IMAGE_NT_HEADERS32 nt = {};
    if (!ReadHeaders(read, nt)) return exports;
    const IMAGE_DATA_DIRECTORY& entry =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    IMAGE_EXPORT_DIRECTORY directory = {};
    if (entry.VirtualAddress == 0 || !read(entry.VirtualAddress, &directory, sizeof directory))
        return exports;
    uint32_t names = std::min<uint32_t>(directory.NumberOfNames, kMaxNames);
    // This limit loses no named export: the name ordinals are 16-bit indexes into this table, so
    // they cannot reach past entry 65,535.
    uint32_t functions = std::min<uint32_t>(directory.NumberOfFunctions, kMaxNames);
    std::vector<DWORD> nameRvas(names), functionRvas(functions);
    std::vector<WORD> ordinals(names);
    if (names == 0 || functions == 0 ||
        !read(directory.AddressOfNames, nameRvas.data(), names * sizeof(DWORD)) ||
        !read(directory.AddressOfNameOrdinals, ordinals.data(), names * sizeof(WORD)) ||
        !read(directory.AddressOfFunctions, functionRvas.data(), functions * sizeof(DWORD)))
        return exports;
    // Name i belongs to the function at index ordinals[i], not at i: with ordinals {2, 0} the
    // first name gets functionRvas[2]. The index comes from the image, so it is checked before
    // use.
    for (uint32_t i = 0; i < names; ++i)
        if (ordinals[i] < functions)
            exports.emplace_back(functionRvas[ordinals[i]], ReadName(read, nameRvas[i]));
    return exports;
}

// Reads an image file by RVA through its section table.
class ImageFile {
public:
    // ok_ becomes true only once the headers and the whole section table have been read; callers
    // test Ok before they use Reader.
    explicit ImageFile(const std::wstring& path)
        : file_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr)) {
        if (file_ == INVALID_HANDLE_VALUE) return;
        // The headers lie at the same offsets in the file as in memory, so ReadHeaders can work on
        // raw offsets before any section is known.
        RvaReader raw = [this](uint32_t offset, void* target, size_t size) {
            return ReadRaw(offset, target, size);
        };
        IMAGE_NT_HEADERS32 nt = {};
        IMAGE_DOS_HEADER dos = {};
        if (!ReadHeaders(raw, nt) || !ReadRaw(0, &dos, sizeof dos)) return;
        // The section table follows the optional header, whose size the file header gives: with
        // e_lfanew 0x80 and an optional header of 0xE0 bytes it starts at 0x80 + 0x18 + 0xE0 =
        // 0x178.
        uint32_t at = static_cast<uint32_t>(dos.e_lfanew) +
                      offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                      nt.FileHeader.SizeOfOptionalHeader;
        sections_.resize(std::min<uint32_t>(nt.FileHeader.NumberOfSections, 96));
        ok_ = ReadRaw(at, sections_.data(), sections_.size() * sizeof(IMAGE_SECTION_HEADER));
    }
    ~ImageFile() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool Ok() const { return ok_; }

    // The returned function keeps a pointer to this object and must not outlive it. An address
    // keeps its distance from the section's start: with VirtualAddress 0x2000 and PointerToRawData
    // 0x600, RVA 0x2010 is read at offset 0x610. An RVA in no section fails.
    RvaReader Reader() {
        return [this](uint32_t rva, void* target, size_t size) {
            if (rva < 4096) return ReadRaw(rva, target, size);  // the headers
            for (const IMAGE_SECTION_HEADER& section : sections_) {
                uint32_t start = section.VirtualAddress;
                uint32_t length = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
                if (rva >= start && rva - start < length)
                    return ReadRaw(section.PointerToRawData + (rva - start), target, size);
            }
            return false;
        };
    }

private:
    // A short read counts as a failure, which is how ReadName notices the end of the file and
    // tries a smaller piece.
    bool ReadRaw(uint32_t offset, void* target, size_t size) {
        LARGE_INTEGER position = {};
        position.QuadPart = offset;
        DWORD got = 0;
        return SetFilePointerEx(file_, position, nullptr, FILE_BEGIN) &&
               ReadFile(file_, target, static_cast<DWORD>(size), &got, nullptr) && got == size;
    }

    HANDLE file_;
    bool ok_ = false;
    std::vector<IMAGE_SECTION_HEADER> sections_;
};

RvaReader ProcessReader(HANDLE process, uint32_t base) {
    return [process, base](uint32_t rva, void* target, size_t size) {
        SIZE_T got = 0;
        return ReadProcessMemory(process, reinterpret_cast<const void*>(uintptr_t(base) + rva),
                                 target, size, &got) &&
               got == size;
    };
}

std::wstring PathOfFile(HANDLE file) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return L"";
    wchar_t path[32768];
    DWORD length = GetFinalPathNameByHandleW(file, path, 32768, FILE_NAME_NORMALIZED);
    // When the buffer is too small the call returns the size it needs, so a length this large
    // means that no path was stored.
    if (length == 0 || length >= 32768) return L"";
    std::wstring text(path, length);
    if (text.compare(0, 4, L"\\\\?\\") == 0) text.erase(0, 4);
    return text;
}

bool SameName(const std::string& a, const std::string& b) {
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                          b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}
}  // namespace

std::string FileNameOf(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return WideToUtf8(name.data(), name.size());
}

// The handle is only read and stays the caller's to close. Another image may be loaded where an
// earlier one was unloaded, so the new entry replaces the old one and the cached exports of that
// base go too.
void ModuleList::Add(uint32_t base, HANDLE file) {
    ProcessModule module;
    module.base = base;
    module.path = PathOfFile(file);
    module.name = module.path.empty() ? "?" : FileNameOf(module.path);
    modules_[base] = std::move(module);
    exports_.erase(base);
}

void ModuleList::Remove(uint32_t base) {
    modules_.erase(base);
    exports_.erase(base);
}

bool ModuleList::Holds(const char* fileName) const {
    for (const auto& [base, module] : modules_)
        if (SameName(module.name, fileName)) return true;
    return false;
}

const ProcessModule* ModuleList::Find(HANDLE process, uint32_t address) {
    // The module with the highest base not above the address is the one before upper_bound: with
    // bases 0x400000 and 0x10000000, address 0x401234 gives the first, at offset 0x1234.
    auto after = modules_.upper_bound(address);
    if (after == modules_.begin()) return nullptr;
    ProcessModule& module = std::prev(after)->second;
    if (!module.sizeRead) {
        // Set before the read, so a failed read is not tried again; the size then stays 0 and no
        // address matches this module.
        module.sizeRead = true;
        IMAGE_NT_HEADERS32 nt = {};
        if (ReadHeaders(ProcessReader(process, module.base), nt))
            module.size = nt.OptionalHeader.SizeOfImage;
    }
    return address - module.base < module.size ? &module : nullptr;
}

std::string ModuleList::NearestExport(HANDLE process, const ProcessModule& module,
                                      uint32_t address) {
    auto found = exports_.find(module.base);
    // The table is read once for each base and kept even when it is empty, so a module without
    // readable exports gives "?" without another read.
    if (found == exports_.end()) {
        Exports exports;
        exports.byAddress = ReadExports(ProcessReader(process, module.base));
        std::sort(exports.byAddress.begin(), exports.byAddress.end());
        found = exports_.emplace(module.base, std::move(exports)).first;
    }
    const auto& byAddress = found->second.byAddress;
    uint32_t rva = address - module.base;
    // An export starting exactly at the address counts as nearest. With exports at 0x1000 and
    // 0x1080, RVA 0x1050 gets the first name, 0x1080 the second, and 0xFFF gets "?".
    auto after =
        std::upper_bound(byAddress.begin(), byAddress.end(), rva,
                         [](uint32_t value, const auto& entry) { return value < entry.first; });
    if (after == byAddress.begin()) return "?";
    return std::prev(after)->second;
}

std::optional<std::vector<ImageImport>> ReadImageImports(const std::wstring& path) {
    ImageFile image(path);
    if (!image.Ok()) return std::nullopt;
    RvaReader read = image.Reader();
    IMAGE_NT_HEADERS32 nt = {};
    if (!ReadHeaders(read, nt)) return std::nullopt;
    std::vector<ImageImport> imports;
    // An address of 0 means the image has no import table, which gives an empty list and not
    // nullopt. A table that breaks off gives the entries read up to there.
    uint32_t at = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (uint32_t i = 0; at != 0 && i < kMaxImports; ++i, at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor = {};
        if (!read(at, &descriptor, sizeof descriptor) || descriptor.Name == 0) break;
        ImageImport import;
        import.dll = ReadName(read, descriptor.Name);
        // OriginalFirstThunk is preferred because it still leads to the names when the FirstThunk
        // table has been bound to addresses in the file.
        uint32_t thunk =
            descriptor.OriginalFirstThunk ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
        for (uint32_t n = 0; thunk != 0 && n < kMaxNames; ++n, thunk += 4) {
            uint32_t entry = 0;
            if (!read(thunk, &entry, sizeof entry) || entry == 0) break;
            // The top bit marks an import by ordinal, held in the low 16 bits: 0x80000011 becomes
            // "#17".
            if (entry & IMAGE_ORDINAL_FLAG32)
                import.functions.push_back("#" + std::to_string(entry & 0xFFFF));
            else
                import.functions.push_back(ReadName(read, entry + 2));  // past the hint
        }
        imports.push_back(std::move(import));
    }
    return imports;
}

// The names keep the order of the image's name table; a caller that wants to search them by halves
// must sort them first. A readable image without exports gives an empty list.
std::optional<std::vector<std::string>> ReadImageExportNames(const std::wstring& path) {
    ImageFile image(path);
    if (!image.Ok()) return std::nullopt;
    std::vector<std::string> names;
    for (auto& [rva, name] : ReadExports(image.Reader())) names.push_back(std::move(name));
    return names;
}

}  // namespace korvane::monitor
