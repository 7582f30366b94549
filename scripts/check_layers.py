#!/usr/bin/env python3
"""Checks that every production target links only downward.

cmake/layers.txt gives each production target its component (the folder it
lives in) and its rank. A target may link targets of its own component and
targets of a lower rank, nothing else, and no production target links an
`*_internals` target (those expose a component's private headers to its own
tests). The link graph comes from `cmake --graphviz` of a scratch configuration
in a temporary folder (tests, benchmarks and fuzzers off), so a build folder in
use is never re-configured.

It also refuses include paths that reach into another folder: a
target_include_directories() of a production CMake file naming
${PROJECT_SOURCE_DIR}/..., ${CMAKE_SOURCE_DIR}/... or "../", and an
`#include "../` in a production source. The `allow-include` lines of
layers.txt list the reaches still allowed; an allowance no longer used is an
error too, so that the list only shrinks.

  check_layers.py --source <tree> [--dot <file>] [--cmake <cmake>] [--generator <name>]
  check_layers.py --self-test
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Folders whose files are not production code.
NON_PRODUCTION = ("tests", "bench", "fuzz", "build")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
NODE_RE = re.compile(r'^\s*"(node\d+)" \[ label = "((?:[^"\\]|\\.)*)", shape = (\w+) \];')
EDGE_RE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"')
INCLUDE_DIRS_RE = re.compile(r"\btarget_include_directories\s*\(([^)]*)\)", re.S)
REACH_RE = re.compile(r"\$\{(?:PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR)\}/([^\s\"'>)]*)|((?:\.\./)+[^\s\"'>)]*)")
PARENT_INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"\.\./', re.M)


class Layers:
    def __init__(self):
        self.targets = {}  # name -> (component, rank, line)
        self.allowed = {}  # (cmake file, folder) -> line


def read_layers(text, errors):
    layers = Layers()
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        if line[0] == "allow-include":
            if len(line) != 3:
                errors.append(f"layers.txt:{number}: write 'allow-include <cmake file> <folder>'")
                continue
            layers.allowed[(line[1], line[2].rstrip("/"))] = number
            continue
        if len(line) != 3 or not line[2].isdigit():
            errors.append(f"layers.txt:{number}: write '<target> <component> <rank>'")
            continue
        if line[0] in layers.targets:
            errors.append(f"layers.txt:{number}: {line[0]} is listed twice")
        layers.targets[line[0]] = (line[1], int(line[2]), number)
    return layers


def read_dot(text):
    """Returns ({node id: (label, shape)}, [(from id, to id)])."""
    nodes, edges = {}, []
    for line in text.splitlines():
        m = NODE_RE.match(line)
        if m:
            # A target with aliases is labelled "name", a "\\n", then "(alias)": the name counts.
            nodes[m.group(1)] = (m.group(2).split("\\n")[0], m.group(3))
            continue
        m = EDGE_RE.match(line)
        if m:
            edges.append((m.group(1), m.group(2)))
    return nodes, edges


def is_external(label, shape):
    # Imported targets (PkgConfig::X, OpenSSL::Crypto, Threads::Threads), plain
    # libraries and paths (shown as "unknown"), and the generator-expression
    # markers of $<LINK_LIBRARY:...>.
    return shape == "septagon" or "::" in label or label.startswith("<")


def check_graph(nodes, edges, layers, errors):
    seen = set()
    for label, shape in nodes.values():
        if is_external(label, shape):
            continue
        seen.add(label)
        if label not in layers.targets and not label.endswith("_internals"):
            errors.append(f"target {label} is not in cmake/layers.txt: add it with its component "
                          "(its folder) and its rank")
    for name, (_, _, number) in sorted(layers.targets.items()):
        if name not in seen:
            errors.append(f"layers.txt:{number}: {name} is no target of the build any more: "
                          "remove the line")
    for a, b in edges:
        la, sa = nodes[a]
        lb, sb = nodes[b]
        if is_external(lb, sb) or is_external(la, sa):
            continue
        if lb.endswith("_internals"):
            errors.append(f"{la} links {lb}: only tests may link a component's internals")
            continue
        if la not in layers.targets or lb not in layers.targets:
            continue  # reported above
        ca, ra, _ = layers.targets[la]
        cb, rb, _ = layers.targets[lb]
        if ca != cb and rb >= ra:
            errors.append(f"{la} ({ca}, rank {ra}) links {lb} ({cb}, rank {rb}): a target may "
                          "link only its own component and lower ranks; move what both need "
                          "below both")


def production_files(source):
    for root, dirs, files in os.walk(source):
        rel_root = os.path.relpath(root, source)
        rel_root = "" if rel_root == "." else rel_root
        keep = []
        for d in sorted(dirs):
            rel = os.path.join(rel_root, d)
            if d.startswith(".") or d == "node_modules" or rel in NON_PRODUCTION:
                continue
            keep.append(d)
        dirs[:] = keep
        for f in sorted(files):
            yield os.path.join(rel_root, f)


def check_include_text(rel, text, layers, used, errors):
    """One CMake file's include directories."""
    for m in INCLUDE_DIRS_RE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        for reach in REACH_RE.finditer(m.group(1)):
            if reach.group(1) is not None:
                folder = reach.group(1).rstrip("/")
            else:
                base = os.path.dirname(rel)
                folder = os.path.normpath(os.path.join(base, reach.group(2))).rstrip("/")
            key = (rel, folder)
            if key in layers.allowed:
                used.add(key)
                continue
            errors.append(f"{rel}:{line}: an include path into {folder or 'the top folder'}: "
                          "link the target that owns those headers instead")


def check_includes(source, layers, errors):
    used = set()
    for rel in production_files(source):
        name = os.path.basename(rel)
        path = os.path.join(source, rel)
        if name == "CMakeLists.txt" or name.endswith(".cmake"):
            with open(path, encoding="utf-8", errors="replace") as f:
                check_include_text(rel, f.read(), layers, used, errors)
        elif name.endswith(SOURCE_SUFFIXES):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in PARENT_INCLUDE_RE.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                errors.append(f"{rel}:{line}: #include \"../...\": include by the owning "
                              "target's include folder instead")
    for key, number in sorted(layers.allowed.items(), key=lambda kv: kv[1]):
        if key not in used:
            errors.append(f"layers.txt:{number}: allow-include {key[0]} {key[1]} is not used any "
                          "more: remove the line")


def graphviz(source, cmake, generator):
    scratch = tempfile.mkdtemp(prefix="rix-layers-")
    try:
        dot = os.path.join(scratch, "rix.dot")
        command = [cmake, "-S", source, "-B", os.path.join(scratch, "build"),
                   "-DRIX_BUILD_TESTS=OFF", "-DRIX_BUILD_BENCH=OFF", "-DRIX_FUZZ=OFF",
                   f"--graphviz={dot}"]
        if generator:
            command[1:1] = ["-G", generator]
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            raise SystemExit(f"check_layers: the scratch configuration failed ({' '.join(command)})")
        with open(dot, encoding="utf-8") as f:
            return f.read()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check(source, dot_text):
    errors = []
    with open(os.path.join(source, "cmake", "layers.txt"), encoding="utf-8") as f:
        layers = read_layers(f.read(), errors)
    nodes, edges = read_dot(dot_text)
    if not edges:
        errors.append("the graph has no edges: not a `cmake --graphviz` file?")
    check_graph(nodes, edges, layers, errors)
    check_includes(source, layers, errors)
    return errors, len(nodes), len(edges)


SELF_TEST_DOT = """digraph "rix" {
    "node0" [ label = "low", shape = octagon ];
    "node1" [ label = "mid", shape = octagon ];
    "node2" [ label = "high", shape = egg ];
    "node3" [ label = "stray", shape = octagon ];
    "node4" [ label = "PkgConfig::X", shape = pentagon ];
    "node1" -> "node0" [ style = solid ] // mid -> low
    "node0" -> "node2" [ style = dotted ] // low -> high
    "node2" -> "node3" [ style = dotted ] // high -> stray
    "node1" -> "node4" [ style = solid ] // mid -> PkgConfig::X
}
"""
SELF_TEST_LAYERS = """# target component rank
low platform 1
mid common 2
high agent 3
allow-include agent/CMakeLists.txt sdk/include
"""
SELF_TEST_CMAKE = """target_include_directories(a PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                           ${PROJECT_SOURCE_DIR}/sdk/include)
target_include_directories(b PRIVATE ${CMAKE_SOURCE_DIR}/kipc/src ../common/src)
"""


def self_test():
    errors = []
    layers = read_layers(SELF_TEST_LAYERS, errors)
    nodes, edges = read_dot(SELF_TEST_DOT)
    check_graph(nodes, edges, layers, errors)
    used = set()
    check_include_text("agent/CMakeLists.txt", SELF_TEST_CMAKE, layers, used, errors)
    expected = [
        "target stray is not in cmake/layers.txt",
        "low (platform, rank 1) links high (agent, rank 3)",
        "agent/CMakeLists.txt:3: an include path into kipc/src",
        "agent/CMakeLists.txt:3: an include path into common/src",
    ]
    missing = [e for e in expected if not any(x.startswith(e) for x in errors)]
    extra = [x for x in errors if not any(x.startswith(e) for e in expected)]
    if missing or extra or used != {("agent/CMakeLists.txt", "sdk/include")}:
        for e in missing:
            print(f"self-test: not reported: {e}")
        for x in extra:
            print(f"self-test: reported wrongly: {x}")
        if used != {("agent/CMakeLists.txt", "sdk/include")}:
            print("self-test: the allowed include path was not taken as allowed")
        return 1
    print(f"self-test: ok ({len(errors)} faults of the sample found)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", help="the source tree (holds cmake/layers.txt)")
    parser.add_argument("--dot", help="a `cmake --graphviz` file to check instead of configuring")
    parser.add_argument("--cmake", default="cmake", help="the cmake program (default: cmake)")
    parser.add_argument("--generator", help="the generator of the scratch configuration")
    parser.add_argument("--self-test", action="store_true",
                        help="check the checks on a built-in sample")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.source:
        parser.error("--source is required (or --self-test)")
    source = os.path.abspath(args.source)
    if args.dot:
        with open(args.dot, encoding="utf-8") as f:
            dot_text = f.read()
    else:
        dot_text = graphviz(source, args.cmake, args.generator)
    errors, node_count, edge_count = check(source, dot_text)
    for e in errors:
        print(f"check_layers: {e}")
    if errors:
        print(f"check_layers: {len(errors)} faults")
        return 1
    print(f"check_layers: ok ({node_count} nodes, {edge_count} edges)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
