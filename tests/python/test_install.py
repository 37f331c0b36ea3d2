"""`cmake --install` of the build tree the modules come from: the installed
core carries no debug information or symbol table, orvim.pc names the prefix
given at install time, and the README's C host, compiled with the README's
command, starts against the installed files alone (no LD_LIBRARY_PATH, no
ldconfig) and gets the versions and a "not initialized" answer."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import orvim_persist

BUILD = pathlib.Path(orvim_persist.__file__).resolve().parent.parent
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

pytestmark = pytest.mark.skipif(not (BUILD / "CMakeCache.txt").exists() or shutil.which("pkg-config") is None,
                                reason="needs the CMake build tree and pkg-config")


def readme_c_host():
    """The README's C host program and the line that compiles it."""
    text = README.read_text()
    [program] = [b for b in re.findall(r"^```c\n(.*?)^```$", text, re.S | re.M) if b.startswith("/* host.c")]
    [compile_line] = re.findall(r"^ +(cc host\.c .*?)$", text, re.M)
    return program, compile_line.split("#")[0].strip()


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("install") / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True)
    return prefix


def test_installed_core_is_stripped_and_pkg_config_follows_the_prefix(prefix):
    [pc] = prefix.glob("lib*/**/pkgconfig/orvim.pc")
    [lib] = prefix.glob("lib*/**/liborvim.so")

    sections = subprocess.run(["readelf", "-S", "-W", str(lib)], check=True, capture_output=True, text=True).stdout
    assert ".debug_" not in sections and ".symtab" not in sections
    assert lib.stat().st_size < (BUILD / "python" / "liborvim.so").stat().st_size

    env = {"PKG_CONFIG_PATH": str(pc.parent), "PATH": "/usr/bin:/bin"}
    got = subprocess.run(["pkg-config", "--variable=prefix", "orvim"], env=env, check=True, capture_output=True,
                         text=True).stdout.strip()
    assert got == str(prefix)


def test_readme_c_host_builds_and_starts_against_the_installed_core(prefix, tmp_path):
    program, compile_line = readme_c_host()
    (tmp_path / "host.c").write_text(program)
    [pc] = prefix.glob("lib*/**/pkgconfig/orvim.pc")
    # Nothing but pkg-config's answer points at the prefix: no library path
    # for the loader, the system's loader cache untouched.
    env = {"PKG_CONFIG_PATH": str(pc.parent), "PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    build = subprocess.run(["sh", "-c", compile_line], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr

    ran = subprocess.run(["./host"], cwd=tmp_path, env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                         timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines() == [
        "orvim 7.0.7, contract version 30",
        "identity_hash: error 1: edge runtime not initialized (call init_edge_runtime first)",
    ]
    # The core the program loads is the installed one, not the build tree's.
    loads = subprocess.run(["ldd", str(tmp_path / "host")], env={"PATH": "/usr/bin:/bin"}, check=True,
                           capture_output=True, text=True).stdout
    [core] = prefix.glob("lib*/**/liborvim.so")
    assert f"liborvim.so => {core} " in loads, loads


RUNTIMES = {"libc6", "libstdc++6", "libgcc-s1"}


@pytest.mark.skipif(shutil.which("dpkg") is None, reason="needs dpkg to name the packages")
def test_readme_lists_the_packages_of_every_library_the_modules_link():
    """The README's run-time package list is exactly the Debian packages of the
    NEEDED entries of the core and the two modules (the C and C++ runtimes
    aside)."""
    files = [BUILD / "python" / "liborvim.so", *(BUILD / "python").glob("orvim_*.abi3.so")]
    assert len(files) == 3
    needed = set()
    for f in files:
        dynamic = subprocess.run(["readelf", "-d", str(f)], check=True, capture_output=True, text=True).stdout
        loads = dict(re.findall(r"^\s*(\S+) => (\S+)", subprocess.run(["ldd", str(f)], check=True, capture_output=True,
                                                                      text=True).stdout, re.M))
        # The folder the loader takes each from, as dpkg knows it (merged /usr:
        # /lib/x86_64-linux-gnu is /usr/lib/x86_64-linux-gnu); the loader
        # itself belongs to the C runtime.
        needed |= {f"*/{pathlib.Path(loads[n]).parent.name}/{n}"
                   for n in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
                   if n != "liborvim.so" and not n.startswith("ld-linux")}
    packages = set()
    for pattern in needed:
        owner = subprocess.run(["dpkg", "-S", pattern], capture_output=True, text=True)
        assert owner.returncode == 0, f"no package holds {pattern}"
        packages |= {line.split(":")[0] for line in owner.stdout.splitlines()}

    paragraphs = README.read_text().split("\n\n")
    [paragraph] = [p for p in paragraphs if p.startswith("The installed modules need at run time")]
    listed = {n for n in re.findall(r"`([a-z0-9][a-z0-9.+-]*)`", paragraph) if not n.endswith(".so")}
    assert listed == packages - RUNTIMES
