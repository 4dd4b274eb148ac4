#include "monitor/debug_string.h"

#include "monitor/text_encoding.h"

namespace korvane::monitor {

namespace {
constexpr size_t kPageSize = 4096;
constexpr size_t kLengthModulus = 65536;     // nDebugStringLength is a WORD
constexpr size_t kMaxTextBytes = 64u << 20;  // bound on following a wrapped length

// Up to `size` bytes from `address`, as far as they are readable.
std::string ReadRemote(HANDLE process, const char* address, size_t size) {
    std::string bytes(size, '\0');
    SIZE_T got = 0;
    if (size == 0 || ReadProcessMemory(process, address, &bytes[0], size, &got)) {
        bytes.resize(size);
        return bytes;
    }
    // Page by page, up to the first page that cannot be read.
    size_t done = 0;
    while (done < size) {
        uintptr_t at = reinterpret_cast<uintptr_t>(address) + done;
        size_t chunk = kPageSize - at % kPageSize;
        if (chunk > size - done) chunk = size - done;
        if (!ReadProcessMemory(process, address + done, &bytes[done], chunk, &got)) break;
        done += chunk;
    }
    bytes.resize(done);
    return bytes;
}

// Index of the first zero character in `bytes`, or npos.
size_t FindZero(const std::string& bytes, size_t charSize, size_t from) {
    for (size_t at = from; at + charSize <= bytes.size(); at += charSize) {
        bool zero = bytes[at] == 0 && (charSize == 1 || bytes[at + 1] == 0);
        if (zero) return at / charSize;
    }
    return std::string::npos;
}

// The text up to its zero when that agrees with the reported length.
bool FollowToZero(HANDLE process, const char* address, size_t charSize, size_t reported,
                  std::string& text) {
    std::string bytes;
    while (bytes.size() < kMaxTextBytes) {
        uintptr_t at = reinterpret_cast<uintptr_t>(address) + bytes.size();
        size_t chunk = kLengthModulus - at % kPageSize;
        std::string more = ReadRemote(process, address + bytes.size(), chunk);
        size_t searchFrom = bytes.size() - bytes.size() % charSize;
        bytes += more;
        size_t zero = FindZero(bytes, charSize, searchFrom);
        if (zero != std::string::npos) {
            if ((zero + 1) % kLengthModulus != reported) return false;
            bytes.resize(zero * charSize);
            text.swap(bytes);
            return true;
        }
        if (more.size() < chunk) return false;  // unreadable before any zero
    }
    return false;
}

}  // namespace

std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
    const char* address = info.lpDebugStringData;
    size_t charSize = info.fUnicode ? 2 : 1;
    size_t reported = info.nDebugStringLength;
    std::string bytes = ReadRemote(process, address, reported * charSize);
    size_t complete = bytes.size() / charSize;
    bool endsOnZero = complete == reported && reported > 0 &&
                      FindZero(bytes, charSize, (reported - 1) * charSize) == reported - 1;
    if (endsOnZero) {
        bytes.resize((reported - 1) * charSize);
    } else if (!FollowToZero(process, address, charSize, reported, bytes)) {
        bytes.resize(complete * charSize);
    }
    if (!info.fUnicode) return bytes;
    return WideToUtf8(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
}

}  // namespace korvane::monitor
