"""What a large JSON argument costs: the module reads the text from the
interpreter's own UTF-8 form of the str (no copy) into the compact value
tree, so a call's peak memory stays within 4 times the text, whatever the
text's shape. Each shape is measured in a child process of its own: its
resident-set high-water mark is reset just before the call (Linux
/proc/self/clear_refs) and read just after it."""
import os
import subprocess
import sys
import textwrap

import pytest

SIZE = 40 << 20  # big enough that the tree dwarfs the interpreter's own noise

CHILD = textwrap.dedent(
    """
    import gc, sys
    import orvim_persist

    shape, size = sys.argv[1], int(sys.argv[2])

    def record(i):
        return ('{"event_id":"3f1c2d4e-5a6b-4c7d-8e9f-%012d","ts":"2026-03-01T12:00:%02d.123Z",'
                '"kind":"llm_call","tokens":%d,"cost":0.0123,"tags":["alpha","beta"],'
                '"text":"a short sentence that an agent wrote down"}' % (i, i % 60, i % 5000))

    def repeat(element, sep=","):
        # Texts made by repeating one block, so that building the argument
        # leaves no garbage behind that the tree could reuse unseen.
        n = size // (len(element) + len(sep)) + 1
        return (element + sep) * (n - 1) + element

    if shape == "records":
        text = "[" + repeat(",".join(record(i) for i in range(100))) + "]"
    elif shape == "strings":
        text = "[" + repeat('"ab"') + "]"
    elif shape == "numbers":
        text = "[" + repeat("1234567") + "]"
    elif shape == "object":
        # A member per key, so a block cannot repeat: built in one pass.
        parts = []
        i = 0
        total = 0
        while total < size:
            p = '"k%d":%d' % (i, i % 10)
            parts.append(p)
            total += len(p) + 1
            i += 1
        text = "{" + ",".join(parts) + "}"
        del parts
    else:
        raise SystemExit("unknown shape " + shape)

    engine = orvim_persist.Engine("sqlite::memory:", "node-key")
    gc.collect()

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
        raise SystemExit("no " + key)

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    assert engine.validate_envelope_canonical_form(text) is None
    peak = status("VmHWM:")
    print(len(text), peak - before)
    """
)


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's peak-RSS reset")
@pytest.mark.parametrize("shape", ["records", "strings", "numbers", "object"])
def test_a_large_json_argument_peaks_within_four_times_its_text(node, shape):
    done = subprocess.run([sys.executable, "-c", CHILD, shape, str(SIZE)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    size, grown = map(int, done.stdout.split())
    assert size >= SIZE
    assert grown <= 4 * size, f"{shape}: {grown / size:.2f} times the text"
