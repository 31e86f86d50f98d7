#pragma once
// The device numbers a manager knows, sorted, so that the relay stream's
// cutter can ask both "is this one of ours" and "could these bytes still
// become one of ours" without a lock per byte.
#include <algorithm>
#include <bitset>
#include <string>
#include <string_view>
#include <vector>

class DeviceNumbers {
public:
    DeviceNumbers() = default;
    explicit DeviceNumbers(std::vector<std::string> numbers) : sorted_(std::move(numbers)) {
        std::erase_if(sorted_, [](const std::string& s) { return s.empty(); });
        std::sort(sorted_.begin(), sorted_.end());
        sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
        for (const std::string& s : sorted_) first_.set(static_cast<unsigned char>(s[0]));
        // A longest number ends no other; a header of it, wherever it comes
        // in the stream, joins no bytes before it into another header (one
        // that starts with the logon answer's type could end 15 zero bytes).
        for (const std::string& s : sorted_)
            if (static_cast<unsigned char>(s[0]) != 0xE0 && s.size() > endsNone_.size()) endsNone_ = s;
        for (const std::string& s : sorted_)
            if (s.size() > endsNone_.size()) endsNone_.clear();
    }
    bool has(std::string_view s) const {
        if (s.empty() || !first_.test(static_cast<unsigned char>(s[0]))) return false;
        const auto it = lowerBound(s);
        return it != sorted_.end() && *it == s;
    }
    // Some number starts with `prefix` (or is it).
    bool begins(std::string_view prefix) const {
        if (prefix.empty() || !first_.test(static_cast<unsigned char>(prefix[0]))) return false;
        const auto it = lowerBound(prefix);
        return it != sorted_.end() && std::string_view(*it).starts_with(prefix);
    }
    const std::vector<std::string>& all() const { return sorted_; }
    // A number that is the end of no other (empty when none is known).
    const std::string& endsNone() const { return endsNone_; }

private:
    std::vector<std::string>::const_iterator lowerBound(std::string_view s) const {
        return std::lower_bound(sorted_.begin(), sorted_.end(), s,
                                [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    }
    std::vector<std::string> sorted_;
    std::bitset<256> first_;
    std::string endsNone_;  // first bytes of the numbers: most bytes are ruled out at once
};
