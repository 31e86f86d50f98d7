#pragma once
// A strict reading of an XML file's text, as the pickiest reader does it:
// UTF-8 only, no character XML 1.0 forbids either as a byte or as a
// character reference, and well formed.
#include <pugixml.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

inline bool xmlAllowed(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 character at `i`, strictly; false on anything else.
inline bool nextUtf8(const std::string& s, size_t& i, uint32_t& c) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = b(i);
    size_t len = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    c = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return false;
        c = c << 6 | (b(i + k) & 0x3F);
    }
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
        return false;
    i += len;
    return true;
}

// UTF-8 holding only characters XML allows.
inline bool xmlText(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t c = 0;
        if (!nextUtf8(text, i, c) || !xmlAllowed(c)) return false;
    }
    return true;
}

inline bool strictXml(const std::string& text) {
    if (!xmlText(text)) return false;
    for (size_t at = text.find("&#"); at != std::string::npos; at = text.find("&#", at + 2)) {
        const bool hex = at + 2 < text.size() && text[at + 2] == 'x';
        char* end = nullptr;
        const unsigned long c = std::strtoul(text.c_str() + at + (hex ? 3 : 2), &end, hex ? 16 : 10);
        if (!end || *end != ';' || !xmlAllowed(static_cast<uint32_t>(c))) return false;
    }
    pugi::xml_document doc;
    return doc.load_string(text.c_str(), pugi::parse_default | pugi::parse_declaration) &&
           doc.document_element();
}
