/*
 * Checks user text against what XML 1.0 in UTF-8 can hold and builds the refusal messages for
 * device numbers and comments. Both rules test single control bytes first, then pass the whole
 * text to isStorable. isStorable steps through the text one xmlCharLength sequence at a time and
 * fails at the first 0.
 */
#include "app/rules/TextRules.h"

#include <cstdint>

#include "link/LinkProtocol.h"

size_t xmlCharLength(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    // ASCII controls other than tab, line feed and carriage return are not XML characters.
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return 0;
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        // Every byte after the lead must be 10xxxxxx; C3 A9 builds 0x03<<6 | 0x29 = 0xE9, which
        // passes.
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // An overlong form such as C0 80 decodes to 0, below the two-byte minimum 0x80, and is
    // refused.
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};  // shorter forms are not UTF-8
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return len;
}

bool isStorable(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t len = xmlCharLength(p + i, text.size() - i);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string columnText(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        // The backslash itself is doubled, so an escaped tab cannot be read as a literal backslash
        // followed by t.
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string devNoRule(std::string_view devNo) {
    if (devNo.empty()) return "a device number cannot be empty";
    if (devNo.size() > DEVNO_MAX)
        return "a device number has at most 14 bytes (" + columnText(devNo) + " has " + std::to_string(devNo.size()) +
               ")";
    // A space is a character of the number like any other (stored files hold them).
    for (unsigned char c : devNo)
        if (c < 0x20 || c == 0x7F) return "a device number cannot hold control characters";
    if (!isStorable(devNo)) return "a device number is UTF-8 text";
    return "";
}

std::string commentRule(const std::string& comment) {
    for (unsigned char c : comment)
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return "a comment cannot hold control characters";
    if (!isStorable(comment)) return "a comment is UTF-8 text";
    return "";
}
