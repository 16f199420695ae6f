#!/usr/bin/env python3
"""Checks the firmware build recipes in contrib/ against a staging tree.

    recipe_install_check.py STAGE_DIR VERSION

STAGE_DIR is the project installed with DESTDIR and prefix /usr as a
firmware build installs it (tests/packaging/packager_build_check.sh leaves
one). Neither Buildroot nor Yocto runs here, so their install lines are read
from the recipes: every file a line copies must be in the tree (a file an
earlier line installed counts), and every path the Yocto recipe packages
must be there or installed by the recipe. The recipes' versions must be
VERSION. Prints each line checked; exits 1 on the first difference.
"""
import pathlib
import re
import shlex
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
YOCTO_DIRS = {
    "prefix": "/usr", "bindir": "/usr/bin", "sbindir": "/usr/sbin",
    "libdir": "/usr/lib", "includedir": "/usr/include", "datadir": "/usr/share",
    "mandir": "/usr/share/man", "sysconfdir": "/etc",
    "systemd_system_unitdir": "/lib/systemd/system",
}


def fail(message):
    print(f"recipe_install_check: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def logical_lines(text):
    """The lines of a recipe with backslash continuations joined."""
    return re.sub(r"\\\n\s*", " ", text).splitlines()


class Tree:
    """The staging tree plus what the recipe's own lines installed."""

    def __init__(self, stage):
        self.stage = stage
        self.installed = set()

    def has(self, path):
        return path in self.installed or (self.stage / path.lstrip("/")).exists()

    def copy(self, recipe, line, source, destination):
        if not self.has(source):
            fail(f"{recipe}: '{line.strip()}' copies {source}, which the tree lacks")
        self.installed.add(destination)
        print(f"   {recipe}: {source} -> {destination}")


def check_buildroot(tree, version):
    recipe = "contrib/buildroot/ntpsyncd/ntpsyncd.mk"
    text = (ROOT / recipe).read_text()
    if f"NTPSYNCD_VERSION = {version}\n" not in text:
        fail(f"{recipe}: NTPSYNCD_VERSION is not {version}")
    copies = 0
    for line in logical_lines(text):
        if not line.strip().startswith("$(INSTALL)"):
            continue
        words = shlex.split(line)
        paths = [w for w in words[1:] if not w.startswith("-") and not re.fullmatch(r"0[0-7]+", w)]
        if "-d" in words[1:]:
            continue
        if len(paths) != 2:
            fail(f"{recipe}: cannot read '{line.strip()}'")
        source, destination = (p.replace("$(TARGET_DIR)", "").replace("$(STAGING_DIR)", "") for p in paths)
        if "$(" in source + destination:
            fail(f"{recipe}: '{line.strip()}' names a directory this check does not know")
        tree.copy(recipe, line, source, destination)
        copies += 1
    if copies < 3:
        fail(f"{recipe}: only {copies} install lines found")


def expand_yocto(recipe, word):
    def value(match):
        name = match.group(1)
        if name == "D":
            return ""
        if name not in YOCTO_DIRS:
            fail(f"{recipe}: unknown variable ${{{name}}}")
        return YOCTO_DIRS[name]
    return re.sub(r"\$\{([A-Za-z_]+)\}", value, word)


def check_yocto(tree, version):
    recipes = sorted((ROOT / "contrib/yocto").glob("ntpsyncd_*.bb"))
    if [r.name for r in recipes] != [f"ntpsyncd_{version}.bb"]:
        fail(f"contrib/yocto holds {[r.name for r in recipes]}, not ntpsyncd_{version}.bb")
    recipe = f"contrib/yocto/{recipes[0].name}"
    text = recipes[0].read_text()
    copies = 0
    for line in logical_lines(text):
        if not line.strip().startswith("install "):
            continue
        words = shlex.split(line)
        if "-d" in words:
            continue
        paths = [w for w in words[1:] if not w.startswith("-") and not re.fullmatch(r"0[0-7]+", w)]
        if len(paths) != 2:
            fail(f"{recipe}: cannot read '{line.strip()}'")
        source, destination = (expand_yocto(recipe, p) for p in paths)
        tree.copy(recipe, line, source, destination)
        copies += 1
    if copies < 3:
        fail(f"{recipe}: only {copies} install lines found")
    shared = any(tree.stage.glob("usr/lib*/libsettings_client.so*"))
    for match in re.finditer(r'^FILES:\$\{PN\}(-[a-z]+)?\s*\+?=\s*"([^"]*)"', text, re.M):
        for word in match.group(2).split():
            path = expand_yocto(recipe, word)
            if path.endswith(".a") and shared:
                continue  # the static library: a tree built without "shared"
            if not tree.has(path):
                fail(f"{recipe}: FILES names {path}, which the tree lacks")
            print(f"   {recipe}: packages {path}")


def main():
    if len(sys.argv) != 3:
        fail("usage: recipe_install_check.py STAGE_DIR VERSION")
    stage = pathlib.Path(sys.argv[1])
    if not (stage / "usr/sbin/ntpsyncd").is_file():
        fail(f"{stage} holds no staged ntpsyncd")
    version = sys.argv[2]
    check_buildroot(Tree(stage), version)
    check_yocto(Tree(stage), version)
    print("recipes: every file they install is in the staging tree")


if __name__ == "__main__":
    main()
