#!/usr/bin/env python3
"""Checks the Buildroot package and the Yocto recipe in contrib/ for what a
maintainer of either would reject, and against a staging tree.

    recipe_check.py STAGE_DIR VERSION    every check below
    recipe_check.py --yocto-cmake-options
                                         the recipe's EXTRA_OECMAKE, one
                                         option a line, its variables
                                         expanded as OpenEmbedded-Core does

STAGE_DIR is the project installed with DESTDIR and prefix /usr as a
firmware build installs it; VERSION is the project's version.

Buildroot (contrib/buildroot/ntpsyncd/): NTPSYNCD_VERSION is a commit, and
ntpsyncd.hash holds the sha256 of the archive Buildroot makes of it (made
again here with buildroot_archive.sh when the commit is in this clone's
history); a proprietary licence comes with NTPSYNCD_REDISTRIBUTE = NO;
Config.in selects BR2_HOST_CMAKE_AT_LEAST_X_Y for the project's own
cmake_minimum_required when that is above 3.18 (Buildroot's own floor);
the daemon is a sub-option, on by default, that turns NTPSYNCD_DAEMON off;
the init script is installed from the package directory and is the
project's init script for prefix /usr, byte for byte; nothing is left
under /usr/share/ntpsyncd.

Yocto (contrib/yocto/): one recipe ntpsyncd_VERSION.bb whose SRCREV is the
same commit (AUTOREV only in a ntpsyncd_git.bb with PV ending in +git); no
S line; the init script named like the unit (ntpsyncd); the library in a
package of its own (PACKAGES =+) holding libsettings_client.so.*; every
path the recipe packages is in the tree; no script installed twice.

Every shell script in the tree, and the Buildroot package's init script,
passes shellcheck with no finding of any severity (Buildroot's
check-package runs it so).

Prints each point checked; exits 1 at the first failure.
"""
import hashlib
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILDROOT = ROOT / "contrib/buildroot/ntpsyncd"
YOCTO = ROOT / "contrib/yocto"
# Buildroot uses the build machine's cmake from this version on, and offers
# BR2_HOST_CMAKE_AT_LEAST_X_Y above it (package/cmake/Config.in.host).
BUILDROOT_CMAKE_FLOOR = (3, 18)
# OpenEmbedded-Core's directories for a usrmerge distribution.
YOCTO_DIRS = {
    "prefix": "/usr", "bindir": "/usr/bin", "sbindir": "/usr/sbin",
    "libdir": "/usr/lib", "includedir": "/usr/include", "datadir": "/usr/share",
    "mandir": "/usr/share/man", "sysconfdir": "/etc",
    "systemd_system_unitdir": "/usr/lib/systemd/system",
}
COMMIT = re.compile(r"[0-9a-f]{40}")


def fail(message):
    print(f"recipe_check: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def ok(message):
    print(f"   ok: {message}")


def logical_lines(text):
    """The lines of a recipe with backslash continuations joined."""
    return re.sub(r"\\\n\s*", " ", text).splitlines()


def make_variables(text):
    """NAME = value assignments of a Buildroot .mk or Config-free makefile."""
    values = {}
    for line in logical_lines(text):
        match = re.match(r"^([A-Z0-9_]+)\s*(\+?=)\s*(.*)$", line)
        if match:
            name, op, value = match.groups()
            values[name] = (values.get(name, "") + " " + value).strip() if op == "+=" else value.strip()
    return values


def bitbake_variables(text):
    """NAME = "value" assignments of a recipe (the last one wins)."""
    values = {}
    for line in logical_lines(text):
        match = re.match(r'^([A-Za-z0-9_:${}\-]+)\s*(\?\?=|\?=|=|\+=|=\+)\s*"(.*)"\s*$', line)
        if match:
            name, op, value = match.groups()
            values[name] = value if op in ("=", "?=", "??=") else (values.get(name, "") + " " + value).strip()
    return values


def project_cmake_floor():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"^cmake_minimum_required\(VERSION (\d+)\.(\d+)", text, re.M)
    if not match:
        fail("CMakeLists.txt: no cmake_minimum_required(VERSION X.Y)")
    return int(match.group(1)), int(match.group(2))


def commit_in_history(commit):
    """True when this clone has the commit; None when it cannot tell."""
    if not (ROOT / ".git").exists():
        return None
    shallow = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--is-shallow-repository"],
                             capture_output=True, text=True)
    if shallow.returncode != 0 or shallow.stdout.strip() == "true":
        return None
    found = subprocess.run(["git", "-C", str(ROOT), "cat-file", "-e", f"{commit}^{{commit}}"],
                           capture_output=True)
    return found.returncode == 0


def check_buildroot(stage, version):
    mk_text = (BUILDROOT / "ntpsyncd.mk").read_text()
    mk = make_variables(mk_text)
    config = (BUILDROOT / "Config.in").read_text()

    commit = mk.get("NTPSYNCD_VERSION", "")
    if mk.get("NTPSYNCD_SITE_METHOD") != "git" or not COMMIT.fullmatch(commit):
        fail(f"ntpsyncd.mk: NTPSYNCD_VERSION '{commit}' is not a commit of a git site")
    ok(f"Buildroot: pinned to commit {commit}")

    hash_file = BUILDROOT / "ntpsyncd.hash"
    if not hash_file.is_file():
        fail("contrib/buildroot/ntpsyncd/ntpsyncd.hash is missing")
    archive = f"ntpsyncd-{commit}-git4.tar.gz"
    hashes = [line.split() for line in hash_file.read_text().splitlines()
              if line.strip() and not line.startswith("#")]
    wanted = [h for h in hashes if len(h) == 3 and h[0] == "sha256" and h[2] == archive]
    if len(wanted) != 1 or not re.fullmatch(r"[0-9a-f]{64}", wanted[0][1]):
        fail(f"ntpsyncd.hash: no sha256 line for {archive}")
    known = commit_in_history(commit)
    if known is None:
        print(f"   skipped: the archive's hash (no full git history here)")
    elif not known:
        fail(f"ntpsyncd.mk: commit {commit} is not in this repository's history")
    else:
        with tempfile.TemporaryDirectory() as work:
            out = pathlib.Path(work) / archive
            subprocess.run([str(ROOT / "tests/packaging/buildroot_archive.sh"), commit, str(out)],
                           check=True)
            actual = hashlib.sha256(out.read_bytes()).hexdigest()
        if actual != wanted[0][1]:
            fail(f"ntpsyncd.hash: {archive} has sha256 {actual}, the file says {wanted[0][1]}")
        ok(f"Buildroot: ntpsyncd.hash matches the archive of {commit[:12]}")
        pinned_lists = subprocess.run(["git", "-C", str(ROOT), "show", f"{commit}:CMakeLists.txt"],
                                      capture_output=True, text=True, check=True).stdout
        pinned_version = re.search(r"^project\(ntpsyncd VERSION ([0-9.]+)", pinned_lists, re.M)
        if not pinned_version or pinned_version.group(1) != version:
            fail(f"ntpsyncd.mk: commit {commit[:12]} is not version {version}")

    if mk.get("NTPSYNCD_LICENSE") == "Proprietary" and mk.get("NTPSYNCD_REDISTRIBUTE") != "NO":
        fail("ntpsyncd.mk: a proprietary licence without NTPSYNCD_REDISTRIBUTE = NO")
    ok("Buildroot: proprietary sources are not redistributed")

    floor = project_cmake_floor()
    selects = set(re.findall(r"^\s*select BR2_HOST_CMAKE_AT_LEAST_(\d+)_(\d+)", config, re.M))
    selects = {(int(a), int(b)) for a, b in selects}
    if floor > BUILDROOT_CMAKE_FLOOR:
        if selects != {floor}:
            fail(f"Config.in: the project needs CMake {floor[0]}.{floor[1]}; Config.in selects "
                 f"{sorted(selects) or 'no BR2_HOST_CMAKE_AT_LEAST_X_Y'}")
    elif selects:
        fail(f"Config.in selects a CMake of {sorted(selects)} the project does not need")
    ok(f"Buildroot: host CMake {floor[0]}.{floor[1]} asked for")

    daemon = re.search(r"^config BR2_PACKAGE_NTPSYNCD_DAEMON\n((?:\t.*\n|\n)*)", config, re.M)
    if not daemon or not re.search(r"^\tdefault y$", daemon.group(1), re.M):
        fail("Config.in: no sub-option BR2_PACKAGE_NTPSYNCD_DAEMON, on by default")
    if not re.search(r"ifeq \(\$\(BR2_PACKAGE_NTPSYNCD_DAEMON\),y\)[\s\S]*else[\s\S]*"
                     r"-DNTPSYNCD_DAEMON=OFF[\s\S]*endif", mk_text):
        fail("ntpsyncd.mk: the library alone (-DNTPSYNCD_DAEMON=OFF) without the daemon option")
    ok("Buildroot: the library comes without the daemon")

    sysv = re.search(r"define NTPSYNCD_INSTALL_INIT_SYSV\n(.*?)endef", mk_text, re.S)
    if not sysv:
        fail("ntpsyncd.mk: no NTPSYNCD_INSTALL_INIT_SYSV")
    words = logical_lines(sysv.group(1))[0].split()
    if "$(NTPSYNCD_PKGDIR)/S49ntpsyncd" not in words or \
            "$(TARGET_DIR)/etc/init.d/S49ntpsyncd" not in words:
        fail("ntpsyncd.mk: the init script is not installed from the package directory "
             "as /etc/init.d/S49ntpsyncd")
    packaged = BUILDROOT / "S49ntpsyncd"
    built = stage / "etc/init.d/ntpsyncd"
    if not built.is_file():
        fail(f"{stage} holds no etc/init.d/ntpsyncd")
    if packaged.read_bytes() != built.read_bytes():
        fail("contrib/buildroot/ntpsyncd/S49ntpsyncd differs from the init script the build "
             "makes for prefix /usr (copy etc/init.d/ntpsyncd of a DESTDIR install)")
    ok("Buildroot: S49ntpsyncd is the project's init script for prefix /usr")

    if "share/ntpsyncd" in mk_text or (stage / "usr/share/ntpsyncd").exists():
        fail("/usr/share/ntpsyncd is installed or named by the package")
    ok("Buildroot: nothing under /usr/share/ntpsyncd")
    return commit


def expand_yocto(word):
    def value(match):
        name = match.group(1)
        if name == "D":
            return ""
        if name not in YOCTO_DIRS:
            fail(f"Yocto recipe: unknown variable ${{{name}}}")
        return YOCTO_DIRS[name]
    return re.sub(r"\$\{([A-Za-z_]+)\}", value, word)


def yocto_recipe(version):
    recipes = sorted(YOCTO.glob("*.bb"))
    names = [r.name for r in recipes]
    if f"ntpsyncd_{version}.bb" not in names:
        fail(f"contrib/yocto holds {names}, not ntpsyncd_{version}.bb")
    return YOCTO / f"ntpsyncd_{version}.bb", recipes


def check_yocto(stage, version, pinned):
    recipe, recipes = yocto_recipe(version)
    for other in recipes:
        text = other.read_text()
        values = bitbake_variables(text)
        if "AUTOREV" in values.get("SRCREV", ""):
            if other.name != "ntpsyncd_git.bb" or not values.get("PV", "").endswith("+git"):
                fail(f"contrib/yocto/{other.name}: AUTOREV outside a ntpsyncd_git.bb "
                     "whose PV ends in +git")
        if re.search(r"^\s*S\s*=", text, re.M):
            fail(f"contrib/yocto/{other.name}: an S line (OpenEmbedded-Core sets S itself)")
    text = recipe.read_text()
    values = bitbake_variables(text)
    srcrev = values.get("SRCREV", "")
    if not COMMIT.fullmatch(srcrev):
        fail(f"{recipe.name}: SRCREV '{srcrev}' is not a commit")
    if srcrev != pinned:
        fail(f"{recipe.name}: SRCREV {srcrev} is not Buildroot's NTPSYNCD_VERSION {pinned}")
    ok(f"Yocto: {recipe.name} pinned to the same commit, no S line")

    unit = values.get("SYSTEMD_SERVICE:${PN}", "")
    script = values.get("INITSCRIPT_NAME", "")
    if unit != "ntpsyncd.service" or script != "ntpsyncd":
        fail(f"{recipe.name}: init script '{script}' and unit '{unit}' are not named alike "
             "(ntpsyncd, ntpsyncd.service)")
    ok("Yocto: init script and unit both named ntpsyncd")

    packages = values.get("PACKAGES", "").split()
    library = [p for p in packages if "settings-client" in p]
    if not re.search(r'^PACKAGES\s*=\+', text, re.M) or len(library) != 1:
        fail(f"{recipe.name}: no library package of its own (PACKAGES =+)")
    files = values.get(f"FILES:{library[0]}", "").split()
    if "${libdir}/libsettings_client.so.*" not in files:
        fail(f"{recipe.name}: FILES:{library[0]} does not hold libsettings_client.so.*")
    if re.search(r"^RDEPENDS:\$\{PN\}\s*[+=]", text, re.M):
        fail(f"{recipe.name}: the daemon's package is given run-time dependencies")
    ok(f"Yocto: the library in {library[0]}; the daemon's package depends on nothing more")

    if re.search(r"^do_install", text, re.M):
        fail(f"{recipe.name}: a do_install of its own (the project's install puts each file once)")
    shared = any(stage.glob("usr/lib*/libsettings_client.so*"))
    for name, value in values.items():
        if not name.startswith("FILES:"):
            continue
        for word in value.split():
            path = expand_yocto(word)
            if path.endswith(".a") and shared:
                continue  # the static library: a tree built without "shared"
            if not any(stage.glob(path.lstrip("/"))):
                fail(f"{recipe.name}: {name} names {path}, which the tree lacks")
    ok("Yocto: every packaged path is in the tree")


def check_no_script_twice(stage):
    seen = {}
    for path in sorted(p for p in stage.rglob("*") if p.is_file() and not p.is_symlink()):
        head = path.read_bytes()[:2]
        if head != b"#!":
            continue
        digest = hashlib.sha256(path.read_bytes()).hexdigest()
        if digest in seen:
            fail(f"the same script is installed twice: {seen[digest]} and {path.relative_to(stage)}")
        seen[digest] = path.relative_to(stage)
    ok(f"{len(seen)} installed scripts, none twice")


def check_shellcheck(stage):
    scripts = [BUILDROOT / "S49ntpsyncd"]
    for path in sorted(p for p in stage.rglob("*") if p.is_file() and not p.is_symlink()):
        first = path.read_bytes()[:64].split(b"\n")[0]
        if re.match(rb"#!\s*/(usr/)?bin/(env\s+)?(ba|da)?sh\b", first):
            scripts.append(path)
    if len(scripts) < 4:
        fail(f"only {len(scripts)} shell scripts found to check")
    result = subprocess.run(["shellcheck", *map(str, scripts)], capture_output=True, text=True)
    if result.returncode != 0:
        print(result.stdout, file=sys.stderr)
        fail("shellcheck finds the above in the installed scripts")
    ok(f"shellcheck: {len(scripts)} shell scripts, no finding")


def main():
    if sys.argv[1:] == ["--yocto-cmake-options"]:
        version = re.search(r"^project\(ntpsyncd VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(),
                            re.M).group(1)
        recipe, _ = yocto_recipe(version)
        values = bitbake_variables(recipe.read_text())
        for option in values.get("EXTRA_OECMAKE", "").split():
            print(expand_yocto(option))
        return
    if len(sys.argv) != 3:
        fail("usage: recipe_check.py STAGE_DIR VERSION | --yocto-cmake-options")
    stage = pathlib.Path(sys.argv[1])
    if not (stage / "usr/sbin/ntpsyncd").is_file():
        fail(f"{stage} holds no staged ntpsyncd")
    pinned = check_buildroot(stage, sys.argv[2])
    check_yocto(stage, sys.argv[2], pinned)
    check_no_script_twice(stage)
    check_shellcheck(stage)
    print("recipes: every check passed")


if __name__ == "__main__":
    main()
