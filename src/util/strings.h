#pragma once
// Small text helpers shared by the whole agent.

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Without ASCII white space at both ends.
std::string_view TrimSpace(std::string_view text);

// ASCII letters in lower case; every other byte unchanged.
std::string ToLower(std::string_view text);

// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The pieces between the separators; an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// For XML and HTML text and attribute values: only the characters that could
// end an attribute or open a tag or an entity are replaced.
std::string EscapeHtml(std::string_view text);

}  // namespace qv
