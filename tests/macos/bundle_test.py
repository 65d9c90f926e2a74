#!/usr/bin/env python3
"""The macOS bundle's parts that Linux can check. The property lists, read back by an
independent parser (Python's plistlib): the bundle's Info.plist as CMake configures it, and
the launchd agent the autostart code writes (and reads, from a list plistlib wrote). And where
a program inside a bundle finds its page and its CA bundle.

    bundle_test.py --info-plist FILE --version X.Y.Z [--probe PROGRAM]

PROGRAM is tests/support/macos_probe.cpp. Without it only the Info.plist is checked (the
macOS check runs it that way on the list its Darwin configuration wrote)."""

import argparse
import json
import os
import plistlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

OPTIONS = None

BUNDLE_ID = "app.larkway.tray"
EXECUTABLE = "larkway"

# Program arguments the agent must carry unchanged: XML's special characters, quotes, the
# shell's, spaces, Cyrillic, an empty argument, white space inside one.
AGENT_CASES = [
    ["/Applications/larkway.app/Contents/MacOS/larkway", "--minimized"],
    ["/Applications/Lark & Co <1>.app/Contents/MacOS/larkway", "--minimized"],
    ["/Users/o'brien/\"quoted\"/larkway", "tray", "--minimized"],
    ["/Users/Иван/Программы/larkway.app/Contents/MacOS/larkway", "--minimized"],
    ["/opt/a>b/c&d/e<f/larkway", "", "--flag=it's \"so\""],
    ["/tmp/$HOME/`id`/larkway", "a\tb", "line\nbreak", "carriage\rreturn"],
    ["/x/]]>/&amp;/&#38;/larkway", "--minimized"],
]


def run_tool(*args):
    out = subprocess.run([OPTIONS.probe, *args], check=True, capture_output=True)
    return out.stdout.decode("utf-8")


class InfoPlist(unittest.TestCase):
    def setUp(self):
        with open(OPTIONS.info_plist, "rb") as f:
            self.plist = plistlib.load(f)

    def test_values_the_system_reads(self):
        expected = {
            "CFBundleIdentifier": BUNDLE_ID,
            "CFBundleExecutable": EXECUTABLE,
            "CFBundleName": "larkway",
            "CFBundleDisplayName": "larkway",
            "CFBundlePackageType": "APPL",
            "CFBundleInfoDictionaryVersion": "6.0",
            "CFBundleShortVersionString": OPTIONS.version,
            "CFBundleVersion": OPTIONS.version,
            "CFBundleIconFile": "larkway.icns",
            "LSMinimumSystemVersion": "11.0",
            # Booleans, not the strings "true" or "1": only the menu-bar icon, no Dock icon.
            "LSUIElement": True,
            "NSHighResolutionCapable": True,
        }
        for key, value in expected.items():
            with self.subTest(key=key):
                self.assertIn(key, self.plist)
                self.assertEqual(self.plist[key], value)
                self.assertIs(type(self.plist[key]), type(value))

    def test_no_variable_left_unconfigured(self):
        for key, value in self.plist.items():
            with self.subTest(key=key):
                self.assertIsInstance(value, (str, bool))
                if isinstance(value, str):
                    self.assertNotEqual(value, "", "a variable the template names was not set")
                    self.assertNotIn("${", value)
                    self.assertNotIn("@", value)

    def test_version_is_numbers_and_dots(self):
        # The system compares CFBundleVersion as up to three dot-separated integers.
        parts = self.plist["CFBundleVersion"].split(".")
        self.assertLessEqual(len(parts), 3)
        self.assertTrue(all(p.isdigit() for p in parts), parts)


class LaunchAgent(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="larkway-agent-")
        self.file = os.path.join(self.dir.name, "LaunchAgents", BUNDLE_ID + ".plist")

    def tearDown(self):
        self.dir.cleanup()

    def test_written_agent_reads_back_in_plistlib(self):
        workdir = "/Applications/Lark & Co/larkway.app/Contents/MacOS"
        for arguments in AGENT_CASES:
            with self.subTest(arguments=arguments):
                line = run_tool("write", self.file, workdir, *arguments)
                with open(self.file, "rb") as f:
                    agent = plistlib.load(f)
                self.assertEqual(agent["ProgramArguments"], arguments)
                self.assertEqual(agent["Label"], BUNDLE_ID)
                self.assertEqual(agent["WorkingDirectory"], workdir)
                self.assertIs(agent["RunAtLoad"], True)
                self.assertEqual(agent["ProcessType"], "Interactive")
                self.assertEqual(set(agent), {"Label", "ProgramArguments", "WorkingDirectory",
                                              "RunAtLoad", "ProcessType"})
                # The one-line command is the arguments quoted for a POSIX shell.
                self.assertEqual(shlex.split(line), arguments)
                # And the autostart code reads its own file back the same.
                self.assertEqual(json.loads(run_tool("read", self.file)), arguments)

    def test_agent_plistlib_wrote_reads_back_in_the_autostart_code(self):
        os.makedirs(os.path.dirname(self.file), exist_ok=True)
        for arguments in AGENT_CASES:
            for fmt in ("sorted keys", "launchd order"):
                with self.subTest(arguments=arguments, form=fmt):
                    agent = {"Label": BUNDLE_ID, "ProgramArguments": arguments,
                             "WorkingDirectory": "/Applications", "RunAtLoad": True,
                             "ProcessType": "Interactive"}
                    text = plistlib.dumps(agent, sort_keys=(fmt == "sorted keys"))
                    with open(self.file, "wb") as f:
                        f.write(text)
                    # plistlib writes a carriage return as a line feed; both readers must
                    # agree on whatever the text holds.
                    expected = plistlib.loads(text)["ProgramArguments"]
                    self.assertEqual(expected, [a.replace("\r", "\n") for a in arguments])
                    self.assertEqual(json.loads(run_tool("read", self.file)), expected)

    def test_not_an_agent_reads_as_none(self):
        os.makedirs(os.path.dirname(self.file), exist_ok=True)
        cases = {
            "no ProgramArguments": plistlib.dumps({"Label": BUNDLE_ID, "RunAtLoad": True}),
            "not a property list": b"<html><body>ProgramArguments</body></html>",
        }
        for name, text in cases.items():
            with self.subTest(case=name):
                with open(self.file, "wb") as f:
                    f.write(text)
                self.assertIsNone(json.loads(run_tool("read", self.file)))

    def test_agent_starts_the_bundles_executable(self):
        with open(OPTIONS.info_plist, "rb") as f:
            info = plistlib.load(f)
        self.assertEqual(info["CFBundleIdentifier"], BUNDLE_ID, "the agent's label is the bundle's id")
        bundle = "/Applications/Мой larkway.app"
        executable = f"{bundle}/Contents/MacOS/{info['CFBundleExecutable']}"
        # The bundle's executable is the desktop program: --minimized alone. Anything else (a
        # build's larkway) goes through its tray subcommand.
        cases = [
            (executable, [executable, "--minimized"]),
            ("/Users/dev/larkway/build/default/larkway",
             ["/Users/dev/larkway/build/default/larkway", "tray", "--minimized"]),
            (f"{bundle}/Contents/Resources/larkway", [f"{bundle}/Contents/Resources/larkway", "tray", "--minimized"]),
            ("/opt/Contents/MacOS/larkway", ["/opt/Contents/MacOS/larkway", "tray", "--minimized"]),
        ]
        for program, expected in cases:
            with self.subTest(program=program):
                self.assertEqual(json.loads(run_tool("arguments", program)), expected)
        run_tool("write", self.file, os.path.dirname(executable), *json.loads(run_tool("arguments", executable)))
        with open(self.file, "rb") as f:
            self.assertEqual(plistlib.load(f)["ProgramArguments"][0], executable)


class BundlePaths(unittest.TestCase):
    """A copy of the probe as a bundle's executable finds the page and the CA bundle under
    Contents/Resources, where cmake/macos_bundle.cmake puts them."""

    def test_page_and_ca_bundle_found_in_resources(self):
        with tempfile.TemporaryDirectory(prefix="larkway-bundle-") as root:
            with open(OPTIONS.info_plist, "rb") as f:
                info = plistlib.load(f)
            contents = os.path.join(root, "Программы & <ещё>", "larkway.app", "Contents")
            executable = os.path.join(contents, "MacOS", info["CFBundleExecutable"])
            resources = os.path.join(contents, "Resources")
            os.makedirs(os.path.dirname(executable))
            os.makedirs(os.path.join(resources, "web"))
            shutil.copy2(OPTIONS.probe, executable)
            for name in ("web/index.html", "cacert.pem"):
                with open(os.path.join(resources, name), "w") as f:
                    f.write("x")
            home = os.path.join(root, "home")
            os.makedirs(home)
            env = dict(os.environ, LARKWAY_HOME=home)
            out = subprocess.run([executable, "paths"], check=True, capture_output=True, env=env)
            paths = json.loads(out.stdout.decode("utf-8"))
            self.assertEqual(os.path.realpath(paths["web"]), os.path.realpath(os.path.join(resources, "web")))
            self.assertEqual(os.path.realpath(paths["ca_bundle"]),
                             os.path.realpath(os.path.join(resources, "cacert.pem")))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--info-plist", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--probe")
    OPTIONS = parser.parse_args()
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromTestCase(InfoPlist)
    if OPTIONS.probe:
        suite.addTests(loader.loadTestsFromTestCase(LaunchAgent))
        suite.addTests(loader.loadTestsFromTestCase(BundlePaths))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
