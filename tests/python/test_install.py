"""`cmake --install` of the build tree the modules come from: the installed
core carries no debug information or symbol table, and orvim.pc names the
prefix given at install time, so a C program builds and links against the
installed files through pkg-config alone."""
import pathlib
import shutil
import subprocess

import pytest

import orvim_persist

BUILD = pathlib.Path(orvim_persist.__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(not (BUILD / "CMakeCache.txt").exists() or shutil.which("pkg-config") is None,
                                reason="needs the CMake build tree and pkg-config")


def test_installed_core_is_stripped_and_pkg_config_follows_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True)
    [pc] = prefix.glob("lib*/**/pkgconfig/orvim.pc")
    [lib] = prefix.glob("lib*/**/liborvim.so")

    sections = subprocess.run(["readelf", "-S", "-W", str(lib)], check=True, capture_output=True, text=True).stdout
    assert ".debug_" not in sections and ".symtab" not in sections
    assert lib.stat().st_size < (BUILD / "python" / "liborvim.so").stat().st_size

    env = {"PKG_CONFIG_PATH": str(pc.parent), "PATH": "/usr/bin:/bin"}
    got = subprocess.run(["pkg-config", "--variable=prefix", "orvim"], env=env, check=True, capture_output=True,
                         text=True).stdout.strip()
    assert got == str(prefix)

    program = tmp_path / "main.c"
    program.write_text('#include <orvim.h>\nint main(void) { return orvim_edge_contract_version() == 0; }\n')
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orvim"], env=env, check=True, capture_output=True,
                           text=True).stdout.split()
    build = subprocess.run(["cc", str(program), "-o", str(tmp_path / "main"), *flags], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    ran = subprocess.run([str(tmp_path / "main")], env={"LD_LIBRARY_PATH": str(lib.parent)})
    assert ran.returncode == 0
