"""mypy over scripts that use the edge module's stubs: one that must pass
`--strict`, one whose argument type the stubs must refuse."""
import os
import pathlib
import subprocess
import sys

import orvim_edge


def check_stubs(tmp_path, good: str, bad: str, bad_lines: int = 1) -> None:
    """`bad` must draw an arg-type error on each of its last `bad_lines`
    lines."""
    env = dict(os.environ, MYPYPATH=str(pathlib.Path(orvim_edge.__file__).parent))
    for name, text, strict in (("good.py", good, True), ("bad.py", bad, False)):
        (tmp_path / name).write_text(text)
        out = subprocess.run([sys.executable, "-m", "mypy", *(["--strict"] if strict else []), "--no-incremental",
                              name], capture_output=True, text=True, env=env, cwd=tmp_path)
        if strict:
            assert out.returncode == 0, out.stdout + out.stderr
        else:
            assert out.returncode == 1 and "arg-type" in out.stdout, out.stdout + out.stderr
            last = len(text.rstrip("\n").split("\n"))
            flagged = {int(line.split(":")[1]) for line in out.stdout.splitlines() if "[arg-type]" in line}
            assert set(range(last - bad_lines + 1, last + 1)) <= flagged, out.stdout
