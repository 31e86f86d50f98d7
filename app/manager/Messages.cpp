#include "app/manager/Messages.h"

#include <cstdio>

#include "net/LogLine.h"


MsgAnswer LoggingMessageSink::show(const std::string& text, const std::string& caption, MsgIcon icon,
                                   MsgButtons buttons) {
    std::string line = text;  // one line, so a log keeps one message per line
    for (char& ch : line)
        if (ch == '\r' || ch == '\n') ch = ' ';
    logLine(caption + ": " + line + "\n");
    return next_.show(text, caption, icon, buttons);
}
