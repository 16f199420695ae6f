#!/usr/bin/env python3
"""Builds the file tree of the ARM guest's initramfs and its list of test cases.

    prepare_guest.py --build BUILD --packages DIR --guest-scripts DIR --tree DIR
                     --cases-file FILE [--idle SECONDS] [--jobs N]
                     [--real-sync-fault other-server|idle-hwclock]

BUILD is a cross build for 32-bit ARM with tests (scripts/test.sh's build/arm).
Every test case comes from the build itself: the CTest tests (from
`ctest --show-only=json-v1`) and the cases of the guest-only test programs
that the build lists in tests/arm_kernel/guest_tests.txt. Each becomes a
numbered case script for the guest. Commands are made to run on the ARM
kernel:

- the emulator prefix in front of a test's own program is dropped (the guest
  runs ARM programs itself); where a test hands the emulator words on to a
  program it starts, a pass-through at the emulator's path stands in for it;
- a native (build machine) program among a test's words is replaced by the
  program at the same place in the ARM build, which must exist;
- a system tool (unshare, sh, ...) is BusyBox's applet of that name;
- a directory among a test's words (a fuzz target's corpus) comes with the
  files in it;
- a host-only build check (`cmake -P check_install.cmake`) runs here first,
  and in the guest the ARM programs that it built run and must print what
  they print under the emulator.

A test that fits none of these, or has a CTest property whose meaning the
guest cannot honour, stops the preparation with a message: no case is left
out quietly.

The tree mirrors the build machine's absolute paths for the build and the
files the tests name, so compiled-in paths stay valid. It holds BusyBox,
dash (as /bin/sh), strace, chronyd with its libraries (the real NTP client of
guest/real_sync.sh) and the cross toolchain's C and C++ libraries; ARM
programs are copied without debug information.

CASES_FILE gets one line per case: number, origin (ctest or guest), name.
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys

ELF_MAGIC = b"\x7fELF"
MACHINE_ARM = 40

# Properties that do not change how or whether a case runs in the guest.
IGNORED_PROPERTIES = {
    "LABELS", "COST", "PROCESSORS", "DEPENDS", "ATTACHED_FILES",
    "ATTACHED_FILES_ON_FAIL", "MEASUREMENT", "REQUIRED_FILES", "_BACKTRACE_TRIPLES",
    "TIMEOUT_SIGNAL_NAME", "TIMEOUT_SIGNAL_GRACE_PERIOD",
}
# Properties the guest honours (see case_files).
HONOURED_PROPERTIES = {
    "TIMEOUT", "WORKING_DIRECTORY", "ENVIRONMENT", "PASS_REGULAR_EXPRESSION",
    "FAIL_REGULAR_EXPRESSION", "SKIP_REGULAR_EXPRESSION", "SKIP_RETURN_CODE",
    "WILL_FAIL", "RUN_SERIAL", "RESOURCE_LOCK",
}
# CTest's own default when a test sets no TIMEOUT.
DEFAULT_TIMEOUT = 1500
# Guest-only cases set the machine's clock: they run alone, after the rest.
GUEST_ONLY_TIMEOUT = 300
GUEST_ONLY_ENVIRONMENT = ["NTPSYNCD_GUEST_CLOCK=1"]


class PlanError(Exception):
    pass


def elf_machine(path):
    """The ELF machine number of `path`, or None when it is no ELF file."""
    try:
        with open(path, "rb") as file:
            header = file.read(20)
    except OSError:
        return None
    if len(header) < 20 or header[:4] != ELF_MAGIC:
        return None
    return int.from_bytes(header[18:20], "little")


def read_cache(build):
    values = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(("#", "//")) or "=" not in line or ":" not in line:
                continue
            key_type, value = line.rstrip("\n").split("=", 1)
            values[key_type.split(":", 1)[0]] = value
    return values


def run(words, **options):
    """Runs a build-machine command (as root directly, else as mapped root
    in a user namespace: test programs enter IPC namespaces even to list
    their cases)."""
    if os.geteuid() != 0:
        words = ["unshare", "--user", "--map-root-user"] + words
    return subprocess.run(words, capture_output=True, text=True, **options)


class Plan:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.tree = os.path.abspath(args.tree)
        cache = read_cache(self.build)
        emulator = cache.get("ARM_EMULATOR", "")
        sysroot = cache.get("ARM_SYSROOT", "")
        prefix = cache.get("ARM_TOOLCHAIN_PREFIX", "arm-linux-gnueabihf-")
        if not emulator or not sysroot or not os.path.exists(emulator):
            raise PlanError(f"{self.build} is no ARM cross build with an emulator (ARM_EMULATOR)")
        self.emulator = [emulator, "-L", sysroot]
        self.sysroot = sysroot
        self.strip = prefix + "strip"
        self.applets = set(
            run([emulator, os.path.join(args.packages, "bin/busybox"), "--list"],
                check=True).stdout.split())
        self.files = set()  # build-machine files to mirror into the tree
        self.cases = []  # dicts: origin, name, script, conf, patterns

    # --- Commands --------------------------------------------------------------

    def drop_emulator(self, words):
        return words[len(self.emulator):] if words[:len(self.emulator)] == self.emulator else words

    def arm_counterpart(self, native, test_name):
        """The ARM build's program at the place `native` has in its own build."""
        root = os.path.dirname(native)
        while root != "/" and not os.path.exists(os.path.join(root, "CMakeCache.txt")):
            root = os.path.dirname(root)
        candidate = os.path.join(self.build, os.path.relpath(native, root))
        if root == "/" or elf_machine(candidate) != MACHINE_ARM:
            raise PlanError(f"{test_name}: runs the native program {native}, "
                            f"which has no ARM counterpart in {self.build}")
        return candidate

    def guest_words(self, words, test_name):
        """The test's command as the guest runs it."""
        words = self.drop_emulator(list(words))
        program = words[0]
        if elf_machine(program) == MACHINE_ARM:
            pass
        elif elf_machine(program) is not None and not program.startswith(("/usr/", "/bin/")):
            words[0] = self.arm_counterpart(program, test_name)
        elif os.path.basename(program) in self.applets:
            words[0] = os.path.basename(program)
        else:
            raise PlanError(f"{test_name}: the guest has no program {program}")
        for index, word in enumerate(words):
            if index == 0 or word in self.emulator:
                continue  # the pass-through stands at the emulator's path
            if os.path.isdir(word):  # e.g. a fuzz target's corpus
                self.files.update(entry.path for entry in os.scandir(word) if entry.is_file())
            elif os.path.isfile(word):
                machine = elf_machine(word)
                if machine is not None and machine != MACHINE_ARM:
                    words[index] = self.arm_counterpart(word, test_name)
                self.files.add(words[index])
        if os.path.isfile(words[0]):
            self.files.add(words[0])
        return words

    # --- Cases -----------------------------------------------------------------

    def add_case(self, origin, name, run_lines, properties):
        unknown = set(properties) - IGNORED_PROPERTIES - HONOURED_PROPERTIES
        if unknown:
            raise PlanError(f"{name}: CTest properties the guest cannot honour: "
                            f"{', '.join(sorted(unknown))}")
        if properties.get("DISABLED"):
            raise PlanError(f"{name}: disabled tests are not expected")
        timeout = int(float(properties.get("TIMEOUT", DEFAULT_TIMEOUT)))
        serial = bool(properties.get("RUN_SERIAL") or properties.get("RESOURCE_LOCK"))
        will_fail = properties.get("WILL_FAIL") in (True, "ON", "TRUE", "1", 1)
        conf = (f"name={shlex.quote(name)}\ntimeout={timeout}\nserial={int(serial)}\n"
                f"will_fail={int(will_fail)}\n"
                f"skip_code={shlex.quote(str(properties.get('SKIP_RETURN_CODE', '')))}\n")
        patterns = {}
        for key, suffix in (("PASS_REGULAR_EXPRESSION", "pass"),
                            ("FAIL_REGULAR_EXPRESSION", "fail"),
                            ("SKIP_REGULAR_EXPRESSION", "skip")):
            if key in properties:
                values = properties[key]
                patterns[suffix] = "".join(f"{v}\n" for v in (
                    values if isinstance(values, list) else [values]))
        script = "#!/bin/sh\n" + "".join(f"{line}\n" for line in run_lines)
        self.cases.append({"origin": origin, "name": name, "script": script,
                           "conf": conf, "patterns": patterns})

    @staticmethod
    def exec_line(words, environment):
        env = ["env"] + environment if environment else []
        return "exec " + " ".join(shlex.quote(w) for w in env + words)

    def working_directory(self, properties):
        directory = properties.get("WORKING_DIRECTORY", self.build)
        self.files.add(directory + "/")
        return f"cd {shlex.quote(directory)} || exit 1"

    def add_ctest_tests(self):
        listing = run(["ctest", "--test-dir", self.build, "--show-only=json-v1"])
        if listing.returncode != 0:
            raise PlanError("ctest --show-only failed:\n" + listing.stderr)
        tests = json.loads(listing.stdout)["tests"]
        if not tests:
            raise PlanError(f"the build {self.build} has no tests")
        for test in tests:
            name = test["name"]
            properties = {p["name"]: p["value"] for p in test.get("properties", [])}
            words = test.get("command") or []
            if not words:
                raise PlanError(f"{name}: no command (is its program built?)")
            environment = list(properties.get("ENVIRONMENT", []))
            if os.path.basename(words[0]) == "cmake" and "-P" in words:
                run_lines = self.host_build_check(name, words, properties)
            else:
                run_lines = [self.working_directory(properties),
                             self.exec_line(self.guest_words(words, name), environment)]
            self.add_case("ctest", name, run_lines, properties)

    def host_build_check(self, name, words, properties):
        """A `cmake -P` test builds on the build machine; the guest runs what
        it built."""
        script = os.path.basename(words[words.index("-P") + 1])
        if script != "check_install.cmake":
            raise PlanError(f"{name}: a host-only cmake script ({script}) with no guest "
                            "counterpart")
        work_dir = next((w.split("=", 1)[1] for w in words if w.startswith("-DWORK_DIR=")), None)
        if not work_dir:
            raise PlanError(f"{name}: no -DWORK_DIR in its command")
        timeout = float(properties.get("TIMEOUT", DEFAULT_TIMEOUT))
        built = subprocess.run(words, cwd=properties.get("WORKING_DIRECTORY", self.build),
                               capture_output=True, text=True, timeout=timeout)
        if built.returncode != 0:
            report = os.path.join(os.path.dirname(self.tree), "host-check.log")
            with open(report, "w", encoding="utf-8") as log:
                log.write(built.stdout + built.stderr)
            message = f"the build-machine part failed (exit {built.returncode}); see {report}"
            return [f"echo {shlex.quote(message)}", "exit 1"]
        # The consumers it built, not what it installed under prefix/ (the
        # Runtime component holds the daemon, which must never run here).
        installed = os.path.join(work_dir, "prefix")
        programs = sorted(
            os.path.join(directory, file)
            for directory, subdirs, files in os.walk(work_dir)
            if "CMakeFiles" not in directory
            and os.path.commonpath([directory, installed]) != installed
            for file in files
            if elf_machine(os.path.join(directory, file)) == MACHINE_ARM
            and os.access(os.path.join(directory, file), os.X_OK))
        if not programs:
            raise PlanError(f"{name}: the build-machine part built no ARM program")
        lines = ["failed=0"]
        for program in programs:
            reference = run(self.emulator + [program])
            if reference.returncode != 0:
                raise PlanError(f"{name}: {program} fails under the emulator")
            expected = program + ".expected-output"
            with open(expected, "w", encoding="utf-8") as file:
                file.write(reference.stdout)
            self.files.update({program, expected})
            quoted = shlex.quote(program)
            lines += [f"{quoted} >/tmp/consumer.out || {{ echo {quoted} failed; failed=1; }}",
                      f"cmp {shlex.quote(expected)} /tmp/consumer.out || {{ echo {quoted} "
                      "printed other output than under the emulator; failed=1; }"]
        lines.append("exit $failed")
        return lines

    def add_guest_only_tests(self):
        manifest = os.path.join(self.build, "tests/arm_kernel/guest_tests.txt")
        if not os.path.exists(manifest):
            raise PlanError(f"{manifest} is missing: the build has no guest-only tests")
        with open(manifest, encoding="utf-8") as file:
            programs = [line.strip() for line in file if line.strip()]
        for program in programs:
            listing = run(self.emulator + [program, "--gtest_list_tests"])
            if listing.returncode != 0 or not listing.stdout.strip():
                raise PlanError(f"cannot list the cases of {program}:\n{listing.stderr}")
            suite = None
            for line in listing.stdout.splitlines():
                if not line.strip():
                    continue
                if not line.startswith(" "):
                    suite = line.strip()
                    continue
                name = suite + line.split("#")[0].strip()
                self.files.add(program)
                self.add_case("guest", name, [
                    f"cd {shlex.quote(os.path.dirname(program))} || exit 1",
                    self.exec_line([program, f"--gtest_filter={name}"],
                                   GUEST_ONLY_ENVIRONMENT)],
                    {"TIMEOUT": GUEST_ONLY_TIMEOUT, "RUN_SERIAL": True})

    # --- Tree ------------------------------------------------------------------

    def place(self, source, target, strip=False):
        destination = os.path.join(self.tree, target.lstrip("/"))
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        if strip:
            subprocess.run([self.strip, "--strip-debug", "-o", destination, source], check=True)
            shutil.copymode(source, destination)
        else:
            shutil.copy2(source, destination)

    def write(self, target, text, mode=0o644):
        destination = os.path.join(self.tree, target.lstrip("/"))
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        with open(destination, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(destination, mode)

    def place_ntp_client(self, packages):
        """chronyd, the real NTP client of the real-sync case, with the shared
        libraries of its packages in /lib beside the C library (whose own
        files from the toolchain stay)."""
        self.place(os.path.join(packages, "usr/sbin/chronyd"), "/usr/sbin/chronyd")
        for directory in ("lib/arm-linux-gnueabihf", "usr/lib/arm-linux-gnueabihf"):
            source = os.path.join(packages, directory)
            for name in sorted(os.listdir(source)) if os.path.isdir(source) else []:
                path = os.path.join(source, name)
                target = os.path.join(self.tree, "lib", name)
                if ".so" not in name or os.path.lexists(target):
                    continue
                if os.path.islink(path):
                    os.symlink(os.readlink(path), target)
                elif elf_machine(path) == MACHINE_ARM:
                    self.place(path, "/lib/" + name)

    def build_tree(self, args):
        if os.path.exists(self.tree):
            shutil.rmtree(self.tree)
        for directory in ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "proc", "sys", "dev",
                          "tmp", "run", "mnt", "opt", "root", "etc", "var"):
            os.makedirs(os.path.join(self.tree, directory), exist_ok=True)
        # /var/run is a link to /run, as on the device and on Debian: the
        # daemon writes its status there, and the test device covers /var.
        os.symlink("/run", os.path.join(self.tree, "var", "run"))

        # BusyBox and its applets; dash as /bin/sh, since BusyBox's shell
        # runs its own applet for a command name (hwclock, ...) even where
        # PATH names a program first, and tests put fakes first on PATH;
        # strace; the C and C++ libraries.
        self.place(os.path.join(args.packages, "bin/busybox"), "/bin/busybox")
        for applet in sorted(self.applets - {"busybox", "sh"}):
            os.symlink("busybox", os.path.join(self.tree, "bin", applet))
        self.place(os.path.join(args.packages, "bin/dash"), "/bin/sh")
        self.place(os.path.join(args.packages, "usr/bin/strace"), "/usr/bin/strace")
        self.place_ntp_client(args.packages)
        libraries = os.path.join(self.sysroot, "lib")
        for name in sorted(os.listdir(libraries)):
            path = os.path.join(libraries, name)
            if ".so" in name and not name.endswith(".a") and elf_machine(path) == MACHINE_ARM:
                if os.path.islink(path):
                    os.symlink(os.readlink(path), os.path.join(self.tree, "lib", name))
                elif not name.startswith(("libasan", "libubsan")):
                    self.place(path, "/lib/" + name, strip=True)

        # Every ARM program of the build (tests start some by compiled-in
        # paths), then every other file a test names.
        for directory, subdirs, files in os.walk(self.build):
            subdirs[:] = [d for d in subdirs if d != "CMakeFiles"]
            for name in files:
                path = os.path.join(directory, name)
                if elf_machine(path) == MACHINE_ARM and os.access(path, os.X_OK):
                    self.files.add(path)
        for path in sorted(self.files):
            if path.endswith("/"):
                os.makedirs(os.path.join(self.tree, path.strip("/")), exist_ok=True)
            else:
                self.place(path, path, strip=elf_machine(path) == MACHINE_ARM)

        # The emulator's pass-through, the guest's scripts, the cases.
        self.place(os.path.join(args.guest_scripts, "pass_through_emulator.sh"),
                   self.emulator[0])
        self.place(os.path.join(args.guest_scripts, "init"), "/init")
        for name in ("run_cases.sh", "idle_cost.sh", "real_sync.sh"):
            self.place(os.path.join(args.guest_scripts, name), "/stage/" + name)
        programs = {"daemon": "daemon/ntpsyncd",
                    "server": "tools/settings_server/settings-server",
                    "sandbox": "tools/device_sandbox/device-sandbox",
                    "reference_clock": "tests/ntp_reference/ntp-reference",
                    "request_bench": "bench/request-bench"}
        for key, path in programs.items():
            if elf_machine(os.path.join(self.build, path)) != MACHINE_ARM:
                raise PlanError(f"the build has no ARM program {path} (for {key})")
        self.write("/stage/stage.conf",
                   f"idle_seconds={args.idle}\njobs={args.jobs}\ncases={len(self.cases)}\n"
                   f"real_sync_fault={shlex.quote(args.real_sync_fault)}\n" +
                   "".join(f"{key}={shlex.quote(os.path.join(self.build, path))}\n"
                           for key, path in programs.items()))
        for number, case in enumerate(self.cases, 1):
            base = f"/stage/cases/{number:03d}"
            self.write(base + ".run", case["script"], 0o755)
            self.write(base + ".conf", case["conf"])
            for suffix, text in case["patterns"].items():
                self.write(f"{base}.{suffix}", text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--packages", required=True, help="extracted armhf packages")
    parser.add_argument("--guest-scripts", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--cases-file", required=True)
    parser.add_argument("--idle", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--real-sync-fault", default="", choices=["", "other-server", "idle-hwclock"],
                        help="make the real-sync case fail on purpose (guest/real_sync.sh)")
    args = parser.parse_args()
    try:
        plan = Plan(args)
        plan.add_ctest_tests()
        ctest_count = len(plan.cases)
        plan.add_guest_only_tests()
        plan.build_tree(args)
    except (PlanError, subprocess.SubprocessError, OSError) as error:
        print(f"prepare_guest: {error}", file=sys.stderr)
        return 1
    with open(args.cases_file, "w", encoding="utf-8") as out:
        for number, case in enumerate(plan.cases, 1):
            out.write(f"{number}\t{case['origin']}\t{case['name']}\n")
    print(f"{len(plan.cases)} cases: {ctest_count} from CTest, "
          f"{len(plan.cases) - ctest_count} guest-only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
