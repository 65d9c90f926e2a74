#!/usr/bin/env python3
"""The macOS build as CMake configures it (scripts/macos-check/darwin.cmake): every source the
macOS build should take is compiled, none of Linux's or Windows's, the Objective-C++ with ARC
and every file for macOS 11; the bundle links the frameworks and holds its Info.plist, the
page, the extension, the CA bundle and the icon under Contents/Resources, where the program
looks for them (desktop::detail::web_dir, net::ca_bundle_path).

    bundle_layout.py SOURCE_DIR BUILD_DIR
"""

import json
import pathlib
import re
import sys

BUNDLE = "larkway.app/Contents"
FRAMEWORKS = ["Cocoa", "WebKit", "QuartzCore", "UserNotifications"]


def main():
    source, build = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    problems = []
    commands = json.loads((build / "compile_commands.json").read_text())
    compiled = {}
    for entry in commands:
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        compiled.setdefault(path, []).append(entry["command"] if "command" in entry else " ".join(entry["arguments"]))

    # Every source of src/ but the other systems' is compiled for macOS.
    for path in sorted((source / "src").rglob("*")):
        if path.suffix not in (".cpp", ".mm"):
            continue
        other_system = re.search(r"_(linux|windows)\.cpp$", path.name)
        if other_system and path in compiled:
            problems.append(f"{path.relative_to(source)} is compiled for macOS")
        if not other_system and path not in compiled:
            problems.append(f"{path.relative_to(source)} is not in the macOS build")
    for path, lines in compiled.items():
        for line in lines:
            if "-mmacosx-version-min=11.0" not in line:
                problems.append(f"{path.name} is not compiled for macOS 11")
            if path.suffix == ".mm" and "-fobjc-arc" not in line:
                problems.append(f"{path.name} is compiled without ARC")

    ninja = (build / "build.ninja").read_text()
    link = re.search(rf"^build {re.escape(BUNDLE)}/MacOS/larkway: \S*LINKER\S*(.*?)(?=^build |\Z)", ninja, re.S | re.M)
    if not link:
        problems.append(f"no link rule for {BUNDLE}/MacOS/larkway")
    else:
        for framework in FRAMEWORKS:
            if f"-framework {framework}" not in link.group(1):
                problems.append(f"the bundle's executable does not link {framework}")

    # Files copied into the bundle: the outputs of the copy rules.
    outputs = set(re.findall(rf"^build ({re.escape(BUNDLE)}/\S+):", ninja, re.M))
    expected = {f"{BUNDLE}/Resources/cacert.pem", f"{BUNDLE}/Resources/larkway.icns"}
    for folder in ("web", "extension"):
        for path in (source / folder).rglob("*"):
            if path.is_file():
                expected.add(f"{BUNDLE}/Resources/{folder}/{path.relative_to(source / folder).as_posix()}")
    for path in sorted(expected - outputs):
        problems.append(f"{path} is not made by the build")
    if f"{BUNDLE}/Resources/web/index.html" not in outputs:
        problems.append("the page is not where the program looks: Contents/Resources/web/index.html")
    if not (build / BUNDLE / "Info.plist").is_file():
        problems.append(f"{BUNDLE}/Info.plist was not written")

    for problem in problems:
        print(f"bundle layout: {problem}")
    print(f"bundle layout: {len(compiled)} source(s) compiled, {len(outputs)} bundle file(s), "
          f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
