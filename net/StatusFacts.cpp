/*
 * Stores each fact as its text lines, its JSON key and its JSON value. text concatenates the lines
 * in order, and json joins the keyed values into one object.
 */
#include "net/StatusFacts.h"

#include <cstdio>

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void StatusFacts::add(const std::string& key, const std::string& jsonKey, const std::string& value) {
    facts_.push_back({key + "\t" + value + "\n", jsonKey, jsonString(value)});
}

void StatusFacts::add(const std::string& key, const std::string& jsonKey, uint64_t value) {
    facts_.push_back({key + "\t" + std::to_string(value) + "\n", jsonKey, std::to_string(value)});
}

std::string StatusFacts::text() const {
    std::string out;
    for (const StatusFact& f : facts_) out += f.lines;
    return out;
}

std::string StatusFacts::json() const {
    std::string out = "{";
    bool first = true;
    for (const StatusFact& f : facts_) {
        if (f.jsonKey.empty()) continue;
        // A comma goes before every kept member but the first: facts a = 1 and b = "x" give {\n
        // "a": 1,\n "b": "x"\n}.
        out += std::string(first ? "" : ",") + "\n " + jsonString(f.jsonKey) + ": " + f.json;
        first = false;
    }
    return out + "\n}\n";
}
