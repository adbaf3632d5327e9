#pragma once
// Temporary: removed once render/access_file, render/info_export,
// render/router_xml, handlers/ng_generators and fuzz/generators use the Node.
// Start-up and the tests point these at their Node.

#include <string>

#include "core/node.h"

namespace qv {

Node& CurrentNode();
void SetCurrentNode(Node& node);

std::string GetRunDir();      // the executable's directory, no trailing slash
std::string GetInvokedDir();  // the same directory
std::string SslDir();
std::string ExtDir();
std::string EtcDir();
std::string VarDir();
std::string DbPath();
void SetConfig(Config config);
// Points the current node's paths at the tree above `dir`.
void SetRunDir(const std::string& dir);

}  // namespace qv
