#pragma once
// What `status` says, gathered once and shown two ways: each fact as its
// lines of text ("key\tvalue") and as one member of a JSON object whose
// values keep their types (numbers as numbers, groups as objects).
#include <cstdint>
#include <string>
#include <vector>

std::string jsonString(const std::string& s);  // quoted, with JSON's escapes

struct StatusFact {
    std::string lines;    // "key\tvalue\n": one, several, or none
    std::string jsonKey;  // camelCase; empty: in the text only
    std::string json;     // the value as JSON: 42, "Direct", {...}, [...]
};

class StatusFacts {
public:
    void add(const std::string& key, const std::string& jsonKey, const std::string& value);
    void add(const std::string& key, const std::string& jsonKey, uint64_t value);
    void add(StatusFact f) { facts_.push_back(std::move(f)); }
    std::string text() const;
    std::string json() const;  // one object, a member a line

private:
    std::vector<StatusFact> facts_;
};
