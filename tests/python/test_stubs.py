"""The type stubs tell type checkers what the module really exports: the
names `from orvim_persist import *` brings, and which classes cannot be
subclassed."""
import ast
import importlib.util
import pathlib
import subprocess
import sys

import pytest

import orvim_persist as op

STUB = pathlib.Path(op.__file__).with_name("orvim_persist.pyi")


def stub_tree():
    return ast.parse(STUB.read_text())


def test_stub_all_is_the_module_all_with_its_values():
    [value] = [n.value for n in stub_tree().body
               if isinstance(n, ast.Assign) and [t.id for t in n.targets if isinstance(t, ast.Name)] == ["__all__"]]
    assert ast.literal_eval(value) == op.__all__


def test_stub_marks_final_exactly_the_classes_python_cannot_subclass():
    def is_final(node):
        return any(isinstance(d, ast.Name) and d.id == "final" for d in node.decorator_list)

    classes = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and hasattr(op, n.name)]
    marked = {n.name for n in classes if is_final(n)}
    refused = set()
    for n in classes:
        try:
            type("Sub", (getattr(op, n.name),), {})
        except TypeError:
            refused.add(n.name)
    assert marked == refused == {"Engine", "ScoringFactorStream", "ReconsiderDosGuard"}


USES = """
from orvim_persist import *

engine: Engine = Engine("sqlite::memory:", "node-key")
guard = ReconsiderDosGuard()
version: str = __version__
versions: list[str] = SUPPORTED_SCHEMA_VERSIONS
errors: tuple[type[Exception], ...] = (LensQueryError, PersistError, NotFound, Conflict, Transient, Permanent,
                                       EngineConfigMismatch, EngineClosed, EngineUsedAcrossFork)
reset_engine()

class SubEngine(Engine): ...
class SubStream(ScoringFactorStream): ...
class SubGuard(ReconsiderDosGuard): ...
"""


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_mypy_sees_the_star_import_and_the_final_classes(tmp_path):
    (tmp_path / "uses.py").write_text(USES)
    (tmp_path / "orvim_persist.pyi").write_text(STUB.read_text())
    proc = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", "uses.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    errors = sorted(line.split(": error: ")[1] for line in proc.stdout.splitlines() if ": error: " in line)
    assert errors == [
        'Cannot inherit from final class "Engine"  [misc]',
        'Cannot inherit from final class "ReconsiderDosGuard"  [misc]',
        'Cannot inherit from final class "ScoringFactorStream"  [misc]',
    ], proc.stdout + proc.stderr
