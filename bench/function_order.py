#!/usr/bin/env python3
"""Prints the order in which the linker lays out the agent's functions.

   function_order.py BINARY IDLE_PROFILE LATER_PROFILE

From a callgrind profile of agent_bench.py (--profile callgrind): after the C
run-time's start, the functions the agent ran until it was idle after the
login (IDLE_PROFILE, the FILE.1 of the run), then those it ran later
(LATER_PROFILE), each group in the binary's address order, which keeps each
source file's functions together. Every page of code that runs is mapped with
the 64 KiB around it, so the code an idle agent runs costs the least memory
when it lies together. Names are the linker's (mangled); functions that ran in
neither are left where they are.
"""

import re
import subprocess
import sys

# The C run-time's entry and its set-up, which run before callgrind's count starts.
RUNTIME_START = ["_start", "deregister_tm_clones", "register_tm_clones", "__do_global_dtors_aux",
                 "frame_dummy"]


def text_symbols(binary, demangle):
    """(address, name) of every function symbol the binary defines."""
    out = subprocess.run(["nm", "--defined-only", *(["-C"] if demangle else []), binary],
                         check=True, capture_output=True, text=True).stdout
    found = (re.match(r"^([0-9a-f]+) [tTwW] (.*)$", line) for line in out.splitlines())
    return [(int(m.group(1), 16), m.group(2)) for m in found if m]


def functions_run(profile, binary_name):
    """The names of the binary's functions with a cost in the profile."""
    objects, functions, names = {}, {}, set()
    current = None
    # Callgrind compresses names: "(id) name" defines an id, "(id)" reuses it.
    entry = re.compile(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$")
    with open(profile, errors="replace") as f:
        for line in f:
            m = entry.match(line.rstrip("\n"))
            if not m:
                continue
            kind, key, name = m.groups()
            table = objects if kind.endswith("ob") else functions
            if name:
                table[key] = name
            if kind == "ob":
                current = objects[key]
            elif kind == "fn" and current.rsplit("/", 1)[-1] == binary_name:
                # "'2" marks a recursion level, not another function.
                names.add(re.sub(r"'\d+$", "", functions[key]))
    return names


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: " + __doc__.strip().splitlines()[2].strip())
    binary, profiles = sys.argv[1], sys.argv[2:]
    mangled = text_symbols(binary, demangle=False)
    address = {name: addr for addr, name in mangled}
    by_address = dict(mangled)
    # Callgrind names most functions demangled; the ones it could not it names as the linker does.
    linker_names = {}
    for addr, name in text_symbols(binary, demangle=True):
        linker_names.setdefault(name, set()).add(by_address[addr])
    start = [name for name in RUNTIME_START if name in address]
    for name in start:
        print(name)
    placed = set(start)
    for profile in profiles:
        names = set()
        for name in functions_run(profile, binary.rsplit("/", 1)[-1]):
            names |= {name} if name in address else linker_names.get(name, set())
        for name in sorted(names - placed, key=address.get):
            print(name)
        placed |= names


if __name__ == "__main__":
    main()
