#pragma once
// How deep the elements of an XML reply may nest. The parser needs no stack
// for a deep document, but its readers walk it recursively: a reply nested
// deeper is refused as a malformed one is.

#include <pugixml.hpp>

#include "util/json.h"
#include "util/status.h"

namespace qv {

// Converted to JSON, the root's name takes one level, every element an object
// and a list of a repeated name two: the deepest reply stays within JSON's.
inline constexpr int kMaxXmlNesting = (json::kMaxNesting - 1) / 2;

// An error when an element of the document `doc` lies deeper than
// kMaxXmlNesting (its root element is at level 1); found without recursion.
Status CheckXmlNesting(pugi::xml_node doc);

}  // namespace qv
