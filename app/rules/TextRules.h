#pragma once
// What the manager accepts as text from its users, in one place for the
// window, the dialog, the shell and the registry: device numbers and
// comments, and text Config.xml can store.
#include <cstddef>
#include <string>
#include <string_view>

// The length of the UTF-8 sequence at `p` (of `n` bytes) that XML may hold, or 0.
size_t xmlCharLength(const unsigned char* p, size_t n);
// UTF-8 text of characters XML 1.0 may hold.
bool isStorable(std::string_view text);
// A free-text field of list's lines, with tab, line break and backslash escaped.
std::string columnText(std::string_view s);
// Why a device number is refused (empty, over its 14-byte field, a space
// or control character, not UTF-8); empty when it is not.
std::string devNoRule(std::string_view devNo);
// Why a comment is refused; empty when it is not.
std::string commentRule(const std::string& comment);
