// platform_format.cpp - FormatBoundedCLocale: MinGW's formatter with the
// numbers in the C locale's form.
//
// MinGW's formatter reads the radix point from localeconv() (through
// mbrtowc and wcrtomb) at each floating conversion, so once a client has
// called setlocale(LC_ALL, "German") its %g prints "3,5". The other ways to
// '.' are worse: msvcrt's _snprintf_l with a C locale object rounds as
// msvcrt does (0.09765625 as 0.0976563), and the object comes from the heap;
// setting "C" around the call, however briefly, is seen by every thread
// (Wine's msvcrt.dll has no per-thread locale: no _configthreadlocale). So
// the format is walked here and each conversion is formatted alone by
// MinGW's formatter: in the text of one finite floating conversion the
// radix point is the only thing that is not a digit, sign, exponent mark or
// padding, and it becomes '.'. Strings pass as they are, commas and all.
#include <stdio.h>
#include <string.h>

#include "module/platform.h"

namespace korvane::os {
namespace {

constexpr uint32_t kConversionBytes = 40;

// The target: `nUsed` characters so far, nRoom - nUsed > 0 always.
struct Target {
    char* pText;
    uint32_t nRoom;
    uint32_t nUsed;

    char* End() const { return pText + nUsed; }
    uint32_t Left() const { return nRoom - nUsed; }
};

void Append(Target& target, const char* text, uint32_t length) {
    while (length-- > 0 && target.Left() > 1) target.pText[target.nUsed++] = *text++;
}

// Wrapped, so that the walk can take the arguments by reference.
struct Arguments {
    va_list list;
};

enum class Kind { kInt, kLongLong, kPointer, kDouble, kLongDouble, kCount, kPercent, kUnknown };

// One conversion, rebuilt for a format of its own: '*' replaced by the
// argument's value, the grouping flag left out (the C locale has none).
struct Conversion {
    char szText[kConversionBytes];
    uint32_t nLength;
    Kind nKind;
    bool bHexFloat;

    void Add(char c) {
        if (nLength + 1 < kConversionBytes) szText[nLength] = c;
        ++nLength;
    }
    void AddNumber(int value) {
        char digits[12];
        int count = __mingw_snprintf(digits, sizeof digits, "%d", value);
        for (int i = 0; i < count; ++i) Add(digits[i]);
    }
    bool Fits() const { return nLength < kConversionBytes; }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* ParseWidthAndPrecision(const char* at, Arguments& arguments, Conversion& conversion) {
    if (*at == '*') {
        conversion.AddNumber(va_arg(arguments.list, int));
        ++at;
    }
    while (IsDigit(*at)) conversion.Add(*at++);
    if (*at != '.') return at;
    ++at;
    if (*at == '*') {
        const int precision = va_arg(arguments.list, int);
        ++at;
        // a negative precision counts as none
        if (precision < 0) return at;
        conversion.Add('.');
        conversion.AddNumber(precision);
        return at;
    }
    conversion.Add('.');
    while (IsDigit(*at)) conversion.Add(*at++);
    return at;
}

// Length modifiers, copied; `wide` when they ask for a 64-bit integer or a
// long double (every other one names a 32-bit or smaller value here).
const char* ParseLength(const char* at, Conversion& conversion, bool& wide) {
    wide = false;
    for (;;) {
        uint32_t count = 1;
        if (at[0] == 'I' && ((at[1] == '6' && at[2] == '4') || (at[1] == '3' && at[2] == '2')))
            count = 3;
        else if (at[0] == 'l' && at[1] == 'l')
            count = 2;
        else if (strchr("hlLjqztI", *at) == nullptr || *at == '\0')
            return at;
        wide = wide || count == 2 || (count == 3 && at[1] == '6') || *at == 'L' || *at == 'j' ||
               *at == 'q';
        while (count-- > 0) conversion.Add(*at++);
    }
}

Kind KindOf(char type, bool wide) {
    if (strchr("diuoxXc", type) != nullptr) return wide ? Kind::kLongLong : Kind::kInt;
    if (strchr("aAeEfFgG", type) != nullptr) return wide ? Kind::kLongDouble : Kind::kDouble;
    if (type == 's' || type == 'S' || type == 'p') return Kind::kPointer;
    if (type == 'n') return Kind::kCount;
    if (type == '%') return Kind::kPercent;
    return Kind::kUnknown;
}

// `at` is just past the '%'; gives the character after the conversion.
const char* ParseConversion(const char* at, Arguments& arguments, Conversion& conversion) {
    conversion.nLength = 0;
    conversion.Add('%');
    while (*at != '\0' && strchr("-+ #0'", *at) != nullptr) {
        if (*at != '\'') conversion.Add(*at);
        ++at;
    }
    at = ParseWidthAndPrecision(at, arguments, conversion);
    bool wide = false;
    at = ParseLength(at, conversion, wide);
    const char type = *at;
    conversion.nKind = type == '\0' ? Kind::kUnknown : KindOf(type, wide);
    conversion.bHexFloat = type == 'a' || type == 'A';
    if (type != '\0') {
        conversion.Add(type);
        ++at;
    }
    if (!conversion.Fits())
        conversion.nKind = Kind::kUnknown;
    else
        conversion.szText[conversion.nLength] = '\0';
    return at;
}

bool IsNumberCharacter(char c, bool hexFloat) {
    if (IsDigit(c) || c == '+' || c == '-' || c == ' ') return true;
    if (hexFloat) return strchr("abcdefABCDEFxXpP", c) != nullptr;
    return c == 'e' || c == 'E';
}

// In one finite floating conversion's text: the radix point, of however
// many bytes the locale's is, becomes '.'. Gives the new length.
uint32_t PutCRadixPoint(char* text, uint32_t length, bool hexFloat) {
    uint32_t start = 0;
    while (start < length && IsNumberCharacter(text[start], hexFloat)) ++start;
    if (start == length) return length;
    uint32_t end = start + 1;
    while (end < length && !IsNumberCharacter(text[end], hexFloat)) ++end;
    text[start] = '.';
    memmove(text + start + 1, text + end, length - end);
    return length - (end - start - 1);
}

template <typename Value>
int FormatOne(Target& target, const Conversion& conversion, Value value) {
    return __mingw_snprintf(target.End(), target.Left(), conversion.szText, value);
}

// Formats one parsed conversion at the target's end; false when the
// conversion is not one this formatter knows.
bool FormatConversion(Target& target, const Conversion& conversion, Arguments& arguments) {
    int length = 0;
    bool finiteFloat = false;
    switch (conversion.nKind) {
    case Kind::kInt:
        length = FormatOne(target, conversion, va_arg(arguments.list, int));
        break;
    case Kind::kLongLong:
        length = FormatOne(target, conversion, va_arg(arguments.list, long long));
        break;
    case Kind::kPointer:
        length = FormatOne(target, conversion, va_arg(arguments.list, void*));
        break;
    case Kind::kDouble: {
        const double value = va_arg(arguments.list, double);
        finiteFloat = __builtin_isfinite(value);
        length = FormatOne(target, conversion, value);
        break;
    }
    case Kind::kLongDouble: {
        const long double value = va_arg(arguments.list, long double);
        finiteFloat = __builtin_isfinite(value);
        length = FormatOne(target, conversion, value);
        break;
    }
    case Kind::kCount:
        va_arg(arguments.list, void*);
        return true;  // writes nothing here
    case Kind::kPercent:
        Append(target, "%", 1);
        return true;
    case Kind::kUnknown:
        return false;
    }
    uint32_t written = length < 0 ? 0 : static_cast<uint32_t>(length);
    if (written > target.Left() - 1) written = target.Left() - 1;
    if (finiteFloat) written = PutCRadixPoint(target.End(), written, conversion.bHexFloat);
    target.nUsed += written;
    return true;
}

}  // namespace

void FormatBoundedCLocale(char* text, uint32_t room, const char* format, va_list arguments) {
    if (room == 0) return;
    Target target = {text, room, 0};
    Arguments walk;
    va_copy(walk.list, arguments);
    const char* at = format;
    while (*at != '\0' && target.Left() > 1) {
        const char* percent = strchr(at, '%');
        const uint32_t literal =
            percent != nullptr ? static_cast<uint32_t>(percent - at) : strlen(at);
        Append(target, at, literal);
        at += literal;
        if (*at != '%') break;
        Conversion conversion;
        const char* next = ParseConversion(at + 1, walk, conversion);
        // A conversion it does not know ends the walk, its text sent as it is.
        if (!FormatConversion(target, conversion, walk)) {
            Append(target, at, strlen(at));
            break;
        }
        at = next;
    }
    text[target.nUsed] = '\0';
    va_end(walk.list);
}

}  // namespace korvane::os
