/*
 * Escapes text for tab-separated log columns, and logs each message box on one line before handing
 * it unchanged to the next sink.
 */
#include "app/Messages.h"

#include <cstdio>

#include "net/LogLine.h"

// A backslash is doubled so that the escapes can be undone: a tab becomes backslash t, and a
// backslash becomes two backslashes.
std::string columnText(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

MsgAnswer LoggingMessageSink::show(const std::string& text, const std::string& caption, MsgIcon icon,
                                   MsgButtons buttons) {
    std::string line = text;  // one line, so a log keeps one message per line
    for (char& ch : line)
        if (ch == '\r' || ch == '\n') ch = ' ';
    logLine(caption + ": " + line + "\n");
    return next_.show(text, caption, icon, buttons);
}
