// qvslave: the node agent of a CDN edge node.

#include "agent/startup.h"
#include "util/log.h"

int main(int argc, char** argv) { qv::ExitProcess(qv::RunAgent(argc, argv)); }
