"""Running out of memory inside a module call raises MemoryError, as it does
in the interpreter, rather than an internal-fault LensQueryError or the
panic exception, and leaves the engine usable.

The failure is forced in a child process: it builds a large argument, then
caps its address space a little above what it uses, so copying the argument
into the call fails."""
import subprocess
import sys

CHILD = r"""
import os, resource, sys
import orvim_persist as op

root = sys.argv[1]
os.environ["ORVIM_DATA_DIR"] = root
os.environ["ORVIM_KEYRING_DIR"] = os.path.join(root, "keyring")
seed = os.path.join(root, "ed")
with open(seed, "wb") as f:
    f.write(os.urandom(32))
engine = op.Engine("sqlite::memory:", "node-key", local_key_id="local", local_key_path=seed)

big_bytes = b"x" * (256 << 20)
big_text = "A" * (256 << 20)
calls = {
    # an internal-fault-guarded method, and one whose faults reach the entry guard
    "local_sign": lambda: engine.local_sign(big_bytes),
    "wrap_dek_for_recipient_b64": lambda: engine.wrap_dek_for_recipient_b64(big_text, "AA=="),
}

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
for name, call in calls.items():
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (64 << 20), hard))
    try:
        call()
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(name, outcome)
print("after", len(engine.local_sign(b"still works")))
"""


def test_allocation_failure_raises_memory_error(tmp_path):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n") == [
        "local_sign MemoryError",
        "wrap_dek_for_recipient_b64 MemoryError",
        "after 64",
        "",
    ], proc.stderr
