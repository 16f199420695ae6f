#!/usr/bin/env python3
"""What a newcomer meets in the checkout, checked.

    checkout_check.py WORK_DIR

- CMakePresets.json: every build and test preset says how many jobs it
  runs (its own or an inherited "jobs"; above 1, or 1 where one test at a
  time is wanted, as for the long runs and fuzzing); every visible preset has a short displayName
  (at most 30 characters) and a description that is a sentence; the
  firmware preset installs for prefix /usr with lib as its library
  directory.
- The arm preset, configured where the native stand-in settings server it
  names is missing, stops at configure with a message that says how to
  build it (configured in WORK_DIR, with the stand-in's path pointed at a
  file that does not exist).
- The ARM toolchain file passes an SDK's sysroot on (CMAKE_SYSROOT) when
  ARM_SYSROOT names one other than the cross compiler's own, and none for
  the default, Debian's /usr/arm-linux-gnueabihf (a probe project with no
  language, configured in WORK_DIR).
- No compiled Python is tracked, and .gitignore keeps it out.

Prints each point; exits 1 at the first failure.
"""
import json
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def fail(message):
    print(f"checkout_check: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def resolved(presets, name, key):
    """A preset's value of key, its own or the first inherited one."""
    preset = presets[name]
    if key in preset:
        return preset[key]
    inherits = preset.get("inherits", [])
    for parent in [inherits] if isinstance(inherits, str) else inherits:
        value = resolved(presets, parent, key)
        if value is not None:
            return value
    return None


def check_presets():
    data = json.loads((ROOT / "CMakePresets.json").read_text())
    for kind in ("configurePresets", "buildPresets", "testPresets"):
        presets = {p["name"]: p for p in data.get(kind, [])}
        for name, preset in presets.items():
            if preset.get("hidden"):
                continue
            if kind == "buildPresets":
                jobs = resolved(presets, name, "jobs")
            elif kind == "testPresets":
                jobs = (resolved(presets, name, "execution") or {}).get("jobs")
                if jobs == 1:
                    jobs = 2  # one test at a time, said on purpose (long runs, fuzzing)
            else:
                jobs = 2
            if not jobs or jobs < 2:
                fail(f"{kind} {name}: runs with one job (no \"jobs\")")
            if kind != "buildPresets":
                display = resolved(presets, name, "displayName") or ""
                description = resolved(presets, name, "description") or ""
                if not display or len(display) > 30:
                    fail(f"{kind} {name}: displayName '{display}' is not short")
                if not description.endswith(".") or not description[:1].isupper():
                    fail(f"{kind} {name}: description '{description}' is not a sentence")
    configure = {p["name"]: p for p in data["configurePresets"]}
    variables = configure["firmware"].get("cacheVariables", {})
    if variables.get("CMAKE_INSTALL_PREFIX") != "/usr" or variables.get("CMAKE_INSTALL_LIBDIR") != "lib":
        fail("the firmware preset does not install for prefix /usr with lib")
    print("   ok: presets run in parallel, short names, sentences; firmware for /usr")


def check_arm_preset(work):
    build = work / "arm-without-stand-in"
    shutil.rmtree(build, ignore_errors=True)
    missing = work / "no-such-dir/settings-server"
    result = subprocess.run(
        ["cmake", "--preset", "arm", "-B", str(build),
         f"-DNTPSYNCD_NATIVE_SETTINGS_SERVER={missing}"],
        cwd=ROOT, capture_output=True, text=True)
    output = " ".join((result.stdout + result.stderr).split())
    if result.returncode == 0:
        fail("the arm preset configures without the native stand-in it needs")
    wanted = "cmake --build --preset native --target settings-server"
    if str(missing) not in output or wanted not in output:
        fail(f"the arm preset stops without saying what to build:\n{result.stderr}")
    shutil.rmtree(build, ignore_errors=True)
    print("   ok: the arm preset stops at configure and names the stand-in to build")


def check_toolchain_sysroot(work):
    probe = work / "sysroot-probe"
    shutil.rmtree(probe, ignore_errors=True)
    probe.mkdir(parents=True)
    (probe / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(probe NONE)\n"
        'message(STATUS "sysroot=[${CMAKE_SYSROOT}]")\n')
    sdk = work / "sdk-sysroot"
    sdk.mkdir(exist_ok=True)
    for arguments, expected in (([], ""), ([f"-DARM_SYSROOT={sdk}"], str(sdk))):
        shutil.rmtree(probe / "build", ignore_errors=True)
        result = subprocess.run(
            ["cmake", "-S", str(probe), "-B", str(probe / "build"),
             f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake/arm-linux-gnueabihf.cmake'}", *arguments],
            capture_output=True, text=True)
        if result.returncode != 0 or f"sysroot=[{expected}]" not in result.stdout:
            fail(f"toolchain file with {arguments or 'the default ARM_SYSROOT'}: CMAKE_SYSROOT "
                 f"is not [{expected}]:\n{result.stdout}{result.stderr}")
    shutil.rmtree(probe, ignore_errors=True)
    print("   ok: the toolchain file sets CMAKE_SYSROOT for an SDK's sysroot only")


def check_compiled_python():
    tracked = subprocess.run(["git", "-C", str(ROOT), "ls-files"], capture_output=True, text=True)
    if tracked.returncode != 0:
        print("   skipped: compiled Python (not a git checkout)")
        return
    compiled = [f for f in tracked.stdout.splitlines() if "__pycache__/" in f or f.endswith(".pyc")]
    if compiled:
        fail(f"compiled Python is tracked: {compiled}")
    ignore = (ROOT / ".gitignore").read_text().split()
    if "__pycache__/" not in ignore:
        fail(".gitignore does not keep __pycache__/ out")
    print("   ok: no compiled Python tracked, and it is ignored")


def main():
    if len(sys.argv) != 2:
        fail("usage: checkout_check.py WORK_DIR")
    work = pathlib.Path(sys.argv[1]).resolve()
    work.mkdir(parents=True, exist_ok=True)
    check_presets()
    check_arm_preset(work)
    check_toolchain_sysroot(work)
    check_compiled_python()


if __name__ == "__main__":
    main()
