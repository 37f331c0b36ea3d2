"""The benchmarks CI runs on every submission, and docs/performance.md tells
developers to run, keep their databases and mesh folders in a folder of their
own under the temporary folder and remove it when they end: on a machine that
is kept from one run to the next, repeated runs leave nothing behind."""
import os
import pathlib
import subprocess

import pytest

import orvim_persist

BUILD = pathlib.Path(orvim_persist.__file__).resolve().parent.parent


@pytest.mark.parametrize("binary, benchmark", [
    ("bench_sqlite_store", "BM_OpenFreshFileDatabase"),   # SQLite files of the store benchmarks
    ("bench_edge_core", "BM_EnvelopeAtoBLoopback"),       # two edges' databases
])
def test_a_benchmark_run_leaves_nothing_in_the_temporary_folder(tmp_path, binary, benchmark):
    exe = BUILD / binary
    if not exe.exists():
        pytest.skip(f"{binary} is not built here (ORVIM_BENCH off)")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    proc = subprocess.run([str(exe), f"--benchmark_filter=^{benchmark}", "--benchmark_min_time=0.01"],
                          env={**os.environ, "TMPDIR": str(tmp)}, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert benchmark in proc.stdout, proc.stdout
    assert sorted(p.name for p in tmp.iterdir()) == []
