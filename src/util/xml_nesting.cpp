#include "util/xml_nesting.h"

#include <string>

namespace qv {
namespace {

// The library walks the tree in a loop; depth() counts from 0 at the root.
class DepthWalker final : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node& node) override {
    too_deep = node.type() == pugi::node_element && depth() >= kMaxXmlNesting;
    return !too_deep;
  }
  bool too_deep = false;
};

}  // namespace

Status CheckXmlNesting(pugi::xml_node doc) {
  DepthWalker walker;
  if (doc.traverse(walker) || !walker.too_deep) return {};
  return Status::Error("xml: elements nested deeper than " + std::to_string(kMaxXmlNesting) +
                       " levels");
}

}  // namespace qv
