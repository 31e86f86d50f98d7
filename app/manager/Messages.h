#pragma once
// Every message the user must see goes through this interface, so that the
// window shows it and tests read its exact text and caption.
#include <string>
#include <string_view>


// The conversion error users know from the toolkit, for text that is not a number.
inline std::string notAnInteger(const std::string& text) { return "'" + text + "' is not a valid integer value"; }

enum class MsgIcon { None, Warning, Error, Exclamation };
enum class MsgButtons { Ok, YesNo };
enum class MsgAnswer { Ok, Yes, No };

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual MsgAnswer show(const std::string& text, const std::string& caption, MsgIcon icon, MsgButtons buttons) = 0;
};

// Writes the caption and text as one line to standard error, then asks `next`.
class LoggingMessageSink : public MessageSink {
public:
    explicit LoggingMessageSink(MessageSink& next) : next_(next) {}
    MsgAnswer show(const std::string& text, const std::string& caption, MsgIcon icon, MsgButtons buttons) override;

private:
    MessageSink& next_;
};
