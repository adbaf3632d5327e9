#pragma once
// Texts nested a given number of levels deep, for the tests of the nesting
// limits.

#include <string>

namespace qv::test {

inline std::string NestedArrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

inline std::string NestedObjects(int depth) {
  std::string text;
  text.reserve(6 * static_cast<size_t>(depth) + 1);
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  text += '1';
  return text.append(depth, '}');
}

inline std::string NestedElements(int depth) {
  std::string text;
  text.reserve(7 * static_cast<size_t>(depth));
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

}  // namespace qv::test
