"""Every public callable of both modules survives hostile arguments.

For each method (names taken from the classes themselves, parameters from the
type stubs, which must agree) each parameter in turn gets every junk value of
JUNK while the others hold plausible values. A call must return or raise one
of the classes the modules document: their error classes, or TypeError,
ValueError (UnicodeError included), OverflowError and RuntimeError from
argument conversion and the error mapping. Never a crash, an abort, a
SystemError, a fault class (`PanicException`, `FaultException`, both
BaseExceptions), a RecursionError, a hang, or a C++ exception's text.

The calls run in child processes (this file is also their driver, run as a
script): a child that dies by a signal or stops answering is reported with the
call it was in, and a new child goes on with the next call. Each child has an
engine of its own on a SQLite file in a fresh directory."""
import ast
import base64
import json
import os
import pathlib
import select
import signal
import subprocess
import sys
import time

# --- the junk ------------------------------------------------------------------

MIB4 = 4 * 1024 * 1024
DEEP = 100_000


def _deep_pylist():
    v = []
    for _ in range(DEEP):
        v = [v]
    return v


# Label -> maker. Labels name the argument in failure reports.
JUNK = {
    "None": lambda: None,
    "int 7": lambda: 7,
    "str": lambda: "junk",
    "bytes": lambda: b"junk",
    "bytearray": lambda: bytearray(b"junk"),
    "list": lambda: [1, "a"],
    "dict": lambda: {"a": 1},
    "tuple()": lambda: (),
    "tuple of 5": lambda: (1, 2, 3, 4, 5),
    "object()": lambda: object(),
    "True": lambda: True,
    "0": lambda: 0,
    "-1": lambda: -1,
    "2**32": lambda: 2**32,
    "2**63": lambda: 2**63,
    "2**64": lambda: 2**64,
    "-2**63-1": lambda: -(2**63) - 1,
    "1.5": lambda: 1.5,
    "nan": lambda: float("nan"),
    "inf": lambda: float("inf"),
    "-inf": lambda: float("-inf"),
    "empty str": lambda: "",
    "empty bytes": lambda: b"",
    "4 MiB str": lambda: "a" * MIB4,
    "4 MiB bytes": lambda: b"\xff" * MIB4,
    "lone surrogate": lambda: "a\ud800b",
    "embedded NUL": lambda: "a\x00b",
    "invalid JSON": lambda: '{"a": [1, 2',
    "JSON 100k deep": lambda: "[" * DEEP + "]" * DEEP,
    "JSON object 100k deep": lambda: '{"a":' * DEEP + "1" + "}" * DEEP,
    "JSON 2**70 int": lambda: '{"limit": 1180591620717411303424, "v": [1180591620717411303424]}',
    "JSON -2**70 float exp": lambda: '{"a": -1e999999, "b": 1e-999999}',
    "JSON null": lambda: "null",
    "JSON extreme fields": lambda: json.dumps({
        "since": "0000-01-01T00:00:00Z", "until": "9999-12-31T23:59:59.999999999Z", "limit": -1,
        "offset": 18446744073709551615, "max_depth": 4294967296, "after_event_id": -1, "size": 1e308,
        "start": 9223372036854775807, "end": -9223372036854775808, "level": 255, "version": 0}),
    "JSON wrong shapes": lambda: '[{"a": null}, "s", 1, true, [], {}]',
    "JSON escaped lone surrogates": lambda: '{"a": "\\ud800", "b": ["\\udc00\\ud800"], "\\udfff": 1}',
    "JSON escaped NUL": lambda: '{"a\\u0000b": "c\\u0000d"}',
    "JSON duplicate keys": lambda: '{"a": 1, "a": "x"}',
    "JSON with BOM": lambda: "\ufeff{}",
    "non-canonical base64": lambda: "QR==",
    "base64 with newline": lambda: "QUFB\nQUFB",
    "list 100k deep": _deep_pylist,
    "list of junk": lambda: [None, 2**64, "\ud800", b"x", {}],
    "raising callable": lambda: _raiser,
    "__index__ raises": lambda: _BadIndex(),
    "__index__ resets the engine": lambda: _ResettingIndex(),
    "callable resets the engine": lambda: _resetting_callable,
    "str subclass": lambda: _Str("k-sub"),
    "int subclass": lambda: _Int(3),
    "time out of range": lambda: "9999-12-31T23:59:60+99:99",
    "time year 0": lambda: "0000-00-00T00:00:00Z",
    "decimal 2**64": lambda: "18446744073709551616",
    "hex non-hex": lambda: "zz" * 32,
    "hex odd length": lambda: "abc",
    "hex upper": lambda: "AB" * 32,
}


class _BadIndex:
    def __index__(self):
        raise ZeroDivisionError("__index__ raised on purpose")

    def __int__(self):
        raise ZeroDivisionError("__int__ raised on purpose")

    def __float__(self):
        raise ZeroDivisionError("__float__ raised on purpose")


class _ResettingIndex:
    """Runs Python code mid-conversion that closes the process's engine: a
    method must not go on with what it looked up before."""

    def __index__(self):
        import orvim_persist
        orvim_persist.reset_engine()
        return 1

    __int__ = __index__

    def __float__(self):
        return float(self.__index__())


def _resetting_callable(*_a, **_k):
    import orvim_persist
    orvim_persist.reset_engine()


class _Str(str):
    pass


class _Int(int):
    pass


def _raiser(*_a, **_k):
    raise RuntimeError("callback raised on purpose")


# --- what the stubs say ----------------------------------------------------------

def stub_path(module_name):
    mod = __import__(module_name)
    return pathlib.Path(mod.__file__).with_name(module_name + ".pyi")


def stub_signatures(module_name):
    """{owner: {name: [(param, annotation text, default)]}}; owner is a
    class name or the module name for module functions, default is
    {"value": v} for a literal default and None otherwise; a property maps
    to None instead of a parameter list."""
    tree = ast.parse(stub_path(module_name).read_text())
    out = {}

    def params(fn):
        a = fn.args
        plist = a.posonlyargs + a.args
        defaults = [None] * (len(plist) - len(a.defaults)) + list(a.defaults)
        res = []
        for p, d in zip(plist, defaults):
            if p.arg in ("self", "cls"):
                continue
            ann = ast.unparse(p.annotation) if p.annotation is not None else "Any"
            try:  # a literal default is the plausible value of an optional parameter
                default = {"value": ast.literal_eval(d)} if d is not None else None
            except ValueError:
                default = None
            if default is not None and not isinstance(default["value"], (str, int, float, bool, type(None))):
                default = None
            res.append((p.arg, ann, default))
        return res

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out.setdefault(module_name, {})[node.name] = params(node)
        elif isinstance(node, ast.ClassDef):
            members = {}
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    decos = {ast.unparse(d) for d in f.decorator_list}
                    if "property" in decos:
                        members[f.name] = None  # an attribute: read only
                    else:
                        members[f.name] = params(f)
            out[node.name] = members
    return out


# The callables swept, by owner. A class's members come from the class itself.
PERSIST_CLASSES = ["Engine", "ReconsiderDosGuard", "ScoringFactorStream"]
EDGE_CLASSES = ["StoreAndForward", "AvSession", "RelayNode", "Edge", "DurableHandle", "ReplicationHandle",
                "SubscriptionHandle"]
PERSIST_FUNCTIONS = ["reset_engine"]

# Calls left out, with the reason.
SKIP = {
    # Waits as long as it is told: a huge timeout is a long wait, not a hang.
    ("DurableHandle", "await_ack", "timeout_ms"): {"2**32", "True", "1.5", "int 7"},
    ("Edge", "fetch_content", "timeout_ms"): {"2**63", "2**32", "int 7"},
    ("Edge", "fetch_blob_swarm", "timeout_ms"): {"2**63", "2**32", "int 7"},
}
# Address arguments of the edge start: text junk could make the edge resolve a
# name through DNS (no network here), so they get only wrong types.
ADDRESS_PARAMS = {"listen_addr", "bootstrap_peers", "canonical_bootstrap_peers", "https_listen_addr"}
TYPE_ONLY_JUNK = ["None", "int 7", "bytes", "list", "dict", "object()", "True", "1.5", "list of junk",
                  "list 100k deep", "4 MiB bytes"]


# Dunder members a caller reaches directly: the context-manager protocol and
# a constructor taking arguments.
PROTOCOL = {"__enter__", "__exit__", "__init__"}


def signature_table():
    """[(owner, name, params)] for every swept callable, checking that each
    public member of the classes has a stub entry."""
    import orvim_edge
    import orvim_persist

    table, missing = [], []
    for mod, classes, funcs in ((orvim_persist, PERSIST_CLASSES, PERSIST_FUNCTIONS),
                                (orvim_edge, EDGE_CLASSES, None)):
        stubs = stub_signatures(mod.__name__)
        for cls_name in classes:
            cls = getattr(mod, cls_name)
            members = stubs.get(cls_name, {})
            for name in sorted(vars(cls)):
                if name.startswith("_") and name not in PROTOCOL:
                    continue
                if name not in members:
                    missing.append(f"{mod.__name__}.{cls_name}.{name}")
                    continue
                table.append((cls_name, name, members[name]))
            if members.get("__init__") and (cls_name, "__init__", members["__init__"]) not in table:
                table.append((cls_name, "__init__", members["__init__"]))  # the constructor's arguments
        if "Engine" in classes:
            table.append(("Engine", "__new__", stubs["Engine"]["__new__"]))
        mod_stubs = stubs.get(mod.__name__, {})
        names = funcs if funcs is not None else [n for n in mod_stubs]
        for name in names:
            if name in mod_stubs:
                table.append((mod.__name__, name, mod_stubs[name]))
            elif not name.startswith("_"):
                missing.append(f"{mod.__name__}.{name}")
            else:
                # Private helpers have no stub: their parameters come from the text signature.
                sig = getattr(mod, name).__text_signature__
                plist = [p.strip() for p in sig.strip("()").split(",") if p.strip()]
                table.append((mod.__name__, name, [(p.split("=")[0], "str", None) for p in plist]))
    return table, missing


def leaf_paths(value, path=()):
    """Paths to the items inside a plausible list, tuple or dict value."""
    if isinstance(value, (list, tuple)):
        items = enumerate(value)
    elif isinstance(value, dict):
        items = value.items()
    else:
        return [path] if path else []
    out = []
    for k, v in items:
        out += leaf_paths(v, path + (k,))
    return out


def replace_at(value, path, new):
    if not path:
        return new
    head, rest = path[0], path[1:]
    if isinstance(value, dict):
        return {**value, head: replace_at(value[head], rest, new)}
    items = list(value)
    items[head] = replace_at(items[head], rest, new)
    return type(value)(items)


def cases_for(owner, name, params):
    """[(param index or -1, junk label, path)]: -1 is the plausible call, -2
    an extra positional argument, -3 an unknown keyword. A path puts the junk
    inside a structured argument (an item of a list, tuple or dict) instead
    of in its place."""
    if params is None:
        return [(-1, "", [])]
    out = [(-1, "", []), (-2, "", []), (-3, "", [])]
    shape_ctx = {"member": lambda: ("b", b"x", b"x"), "root": pathlib.Path("/"), "dsn": ""}
    for i, (p, ann, default) in enumerate(params):
        labels = TYPE_ONLY_JUNK if (name == "init_edge_runtime" and p in ADDRESS_PARAMS) else list(JUNK)
        skip = SKIP.get((owner, name, p), set())
        paths = [()] + leaf_paths(baseline(owner, name, p, ann, default, shape_ctx))
        out += [(i, label, list(path)) for path in paths for label in labels if label not in skip]
    return out


# --- child side -------------------------------------------------------------------

LEAK_MARKS = ("std::", "basic_string", "terminate called", "what():", "__cxa", "bad_alloc", "vector::")


def baseline(owner, method, name, ann, default, ctx):
    """The value parameter `name` holds while another one gets the junk: a
    fixed choice where the type says too little, else the stub's literal
    default, else one made from the name and type."""
    if (owner, method, name) == ("Engine", "__new__", "disk_pressure"):
        # Every key the engine reads, so each value can be junked in turn.
        return {"monitor_path": str(ctx["root"]), "warn_free_bytes": 1 << 30, "crit_free_bytes": "512MB",
                "stop_free_bytes": 1 << 20, "host_at_risk_bytes": 1 << 10, "poll_interval": 30}
    if (owner, method, name) == ("orvim_edge", "init_edge_runtime", "hybrid_policy"):
        return "soft_freshness"  # the policy that reads the window argument
    if default is not None:
        return default["value"]
    return plausible(name, ann, ctx)


def plausible(name, ann, ctx):
    """A value a careful caller might pass for parameter `name` typed `ann`."""
    a = ann.replace(" ", "")
    if a.startswith("Optional[") or a.endswith("|None"):
        a = a[len("Optional["):-1] if a.startswith("Optional[") else a[:-len("|None")]
    n = name.lower()
    if "Callable" in a:
        return lambda *args: None
    if a == "tuple[str,bytes,bytes|None]":
        return ctx["member"]()
    if a == "tuple[int,int,int]":
        return (0, 0, 0)
    if a.startswith(("list[tuple[str,tuple", "Sequence[tuple[str,tuple")):
        return [("p1", (0, 0, 0))]
    if a.startswith(("list[tuple[str,bytes", "Sequence[tuple[str,bytes")):
        return [ctx["member"]()]
    if a.startswith(("Sequence[tuple[str,str]", "list[tuple[str,str]")):
        return [("peer-1", "key")]
    if a.startswith(("list[tuple[str,int]", "Sequence[tuple[str,int]")):
        return [("00" * 32, 1)]
    if a.startswith(("list[str]", "Sequence[str]")):
        return [] if "peer" in n else ["a"]
    if a.startswith(("list", "Sequence")):
        return []
    if a.startswith("dict"):
        return {}
    if a == "bool":
        return False
    if a == "float":
        return 0.5
    if a == "int":
        if "timeout" in n:
            return 50
        if "limit" in n or "batch" in n or "depth" in n:
            return 5
        if n in ("epoch", "local_epoch"):
            return 0
        return 1
    if a == "bytes":
        if "priv" in n or "pub" in n or "key" in n or "dek" in n or n in ("stream_id", "address_hash_bytes"):
            return bytes(32) if "mlkem" not in n else bytes(1184)
        return b"hostile"
    if a == "Any":
        return ctx.get("engine") if n == "engine" else None
    # text
    if n.endswith(("_json", "json")):
        return "[]" if n.endswith(("s_json",)) and not n.endswith(("sts_json", "ss_json")) else "{}"
    if "b64" in n or "base64" in n:
        return "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
    if "sha256" in n or n.endswith("_hex") or n == "identity_hash":
        return "00" * 32
    if "rfc3339" in n or "iso" in n or n in ("before", "since", "until", "now", "expires_at", "valid_until"):
        return "2026-01-01T00:00:00Z"
    if n == "policy":
        return "strict"
    if n == "identity_path":
        return str(ctx["root"] / "transport.id")
    if n == "dsn":
        return ctx["dsn"]
    if n == "signing_key_id":
        return "node-key"
    if n.endswith("_path"):
        return None
    return "k-" + n


def make_engine(ctx):
    import orvim_persist
    orvim_persist.reset_engine()
    # The keyring key doubles as the local key, so the key the engine
    # registers for itself is the key the edge signs with.
    return orvim_persist.Engine(ctx["dsn"], "node-key", local_key_id="node-key", local_key_path=str(ctx["ed"]),
                                local_pqc_key_id="local-pq", local_pqc_key_path=str(ctx["pq"]))


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_edge(ctx):
    import orvim_edge
    return orvim_edge.init_edge_runtime(ctx["engine"], str(ctx["root"] / "transport.id"),
                                        listen_addr=f"127.0.0.1:{free_port()}", announce_interval_seconds=3600)


class Targets:
    """Builds (and rebuilds) the objects whose methods are called."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.objs = {}

    def engine(self):
        e = self.ctx.get("engine")
        if e is None or e.is_closed:
            self.drop_edge()
            e = self.ctx["engine"] = make_engine(self.ctx)
        return e

    def drop_edge(self):
        dropped = [self.objs.pop(k, None) for k in ("Edge", "DurableHandle", "ReplicationHandle",
                                                      "SubscriptionHandle")]
        if any(o is not None for o in dropped):
            del dropped
            import gc
            gc.collect()  # the edge stops when its last reference goes

    def edge(self):
        self.engine()
        if "Edge" not in self.objs:
            self.objs["Edge"] = start_edge(self.ctx)
        return self.objs["Edge"]

    def get(self, owner):
        import orvim_edge
        import orvim_persist
        if owner == "Engine":
            return self.engine()
        if owner in ("orvim_persist", "orvim_edge"):
            self.engine()
            return orvim_persist if owner == "orvim_persist" else orvim_edge
        if owner in self.objs:
            return self.objs[owner]
        if owner == "ReconsiderDosGuard":
            o = orvim_persist.ReconsiderDosGuard()
        elif owner == "ScoringFactorStream":
            o = self.engine().aggregate_scoring_factors_stream(
                "[]", json.dumps({"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00Z"}))
        elif owner == "StoreAndForward":
            o = orvim_edge.StoreAndForward()
        elif owner == "AvSession":
            o = orvim_edge.AvSession.create(bytes(32), "alice", [self.ctx["member"]()])[0]
        elif owner == "RelayNode":
            o = orvim_edge.RelayNode.with_synthetic_node(bytes(16))
        elif owner == "Edge":
            return self.edge()
        elif owner == "DurableHandle":
            # The queue takes only recipients the directory knows.
            edge = self.edge()
            if not self.ctx.get("peer"):
                # The sender's own key must be in the directory too. A child
                # that follows a dead one finds both already there.
                try:
                    self.engine().register_self_federation_key("steward", "test:node")
                    self.engine().add_peer_record_json(json.dumps({
                        "key_id": "peer-x", "pubkey_ed25519_base64": self.ctx["ed_pub"](),
                        "identity_type": "agent", "transport_identity": None}))
                except ValueError:
                    pass
                self.ctx["peer"] = True
            o = edge.send_durable_inline_text("peer-x", "hello")
        elif owner == "ReplicationHandle":
            o = self.edge().start_replication([], cadence_seconds=3600)
        elif owner == "SubscriptionHandle":
            o = self.edge().register_inline_text_handler(lambda *a: None)
        else:
            raise KeyError(owner)
        self.objs[owner] = o
        return o

    def after(self, owner, name):
        """Objects a call may have ended are made anew for the next call."""
        if (owner, name) in (("Edge", "close"), ("Edge", "__exit__"), ("ReplicationHandle", "stop"),
                             ("SubscriptionHandle", "unsubscribe"), ("SubscriptionHandle", "__exit__")):
            self.objs.pop(owner, None)
            if owner == "Edge":
                self.drop_edge()
        if owner == "ScoringFactorStream":
            self.objs.pop(owner, None)
        if (owner, name) == ("orvim_persist", "reset_engine"):
            self.ctx["engine"] = None
            self.drop_edge()


class _Done(Exception):
    pass


def allowed(exc):
    import orvim_edge  # noqa: F401  (its fault class is a BaseException, caught below)
    import orvim_persist
    if isinstance(exc, (RecursionError, SystemError, MemoryError)):
        return False
    if isinstance(exc, ZeroDivisionError) and "on purpose" in str(exc):
        return True  # raised by a junk argument's own method: passing it on is right
    return isinstance(exc, (orvim_persist.PersistError, orvim_persist.LensQueryError, TypeError, ValueError,
                            OverflowError, RuntimeError))


def child_main(work_path, root):
    import orvim_persist
    from cryptography.hazmat.primitives.asymmetric import mlkem, x25519

    root = pathlib.Path(root)
    os.environ["ORVIM_DATA_DIR"] = str(root)
    os.environ["ORVIM_KEYRING_DIR"] = str(root / "keyring")
    (root / "keyring").mkdir(mode=0o700, parents=True, exist_ok=True)
    ctx = {"root": root, "dsn": f"sqlite://{root / 'node.db'}", "ed": root / "keyring" / "node-key.ed25519.key",
           "pq": root / "pq.seed"}
    if not ctx["pq"].exists():
        ctx["pq"].write_bytes(os.urandom(32))
    if not ctx["ed"].exists():
        ctx["ed"].write_bytes(os.urandom(32))
        ctx["ed"].chmod(0o600)

    def member(key_id="bob"):
        x = x25519.X25519PrivateKey.generate().public_key().public_bytes_raw()
        k = mlkem.MLKEM768PrivateKey.generate().public_key().public_bytes_raw()
        return (key_id, x, k)

    def ed_pub():
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        return base64.b64encode(Ed25519PrivateKey.generate().public_key().public_bytes_raw()).decode()

    ctx["member"] = member
    ctx["ed_pub"] = ed_pub
    work = json.loads(pathlib.Path(work_path).read_text())
    targets = Targets(ctx)
    out = sys.stdout
    junk_cache = {}

    def junk(label):
        if label not in junk_cache:
            junk_cache[label] = JUNK[label]()
        return junk_cache[label]

    for idx, owner, name, params, pi, label, path in work["cases"][work["start"]:]:
        idx = int(idx)
        out.write(f"B {idx}\n")
        out.flush()
        status, detail = "ok", ""
        # The last call's target goes first: an edge dropped by that call
        # must be gone before the next one is made on the same files.
        obj = fn = None
        try:
            obj = targets.get(owner)
        except Exception as e:  # the target could not be made: report, go on
            status, detail = "setup", f"{type(e).__name__}: {e}"[:300]
            out.write(f"E {idx} {status} {json.dumps(detail)}\n")
            out.flush()
            continue
        try:
            if name == "__new__" and owner == "Engine":
                ctx["engine"] = None
                targets.drop_edge()
                orvim_persist.reset_engine()
                fn = orvim_persist.Engine
            elif name == "__init__":
                fn = type(obj)
            else:
                fn = getattr(obj, name)
            if params is None:  # an attribute: reading it (getattr above) is the call
                raise _Done
            args = [baseline(owner, name, p, ann, d, ctx) for (p, ann, d) in params]
            if name == "init_edge_runtime":
                targets.drop_edge()
                args[0] = targets.engine()
                kw = {"listen_addr": f"127.0.0.1:{free_port()}", "announce_interval_seconds": 3600}
                names = [p for (p, _a, _d) in params]
                for k, v in kw.items():
                    args[names.index(k)] = v
            kwargs = {}
            if pi >= 0:
                args[pi] = replace_at(args[pi], path, junk(label))
            elif pi == -2:
                args.append("extra")
            elif pi == -3:
                kwargs["no_such_parameter"] = 1
            result = fn(*args, **kwargs)
            if name == "init_edge_runtime" or (owner == "Engine" and name == "__new__"):
                if hasattr(result, "close"):
                    result.close()
                del result
                if name == "init_edge_runtime":
                    import gc
                    gc.collect()
        except _Done:
            pass
        except BaseException as e:  # noqa: B036  (the point is to see every class)
            text = str(e)
            if not allowed(e):
                status, detail = "bad-class", f"{type(e).__module__}.{type(e).__qualname__}: {text[:300]}"
            elif any(m in text for m in LEAK_MARKS):
                status, detail = "leak", f"{type(e).__qualname__}: {text[:300]}"
            else:
                detail = type(e).__qualname__
        finally:
            # The sweep's own references go first: an Edge this call ended
            # must be free to go before the next one starts (one per process).
            obj = fn = None
            targets.after(owner, name)
        out.write(f"E {idx} {status} {json.dumps(detail)}\n")
        out.flush()
    out.write("DONE\n")
    out.flush()


# --- parent side ------------------------------------------------------------------

CALL_TIMEOUT = float(os.environ.get("ORVIM_HOSTILE_CALL_TIMEOUT", "20"))


def describe(case):
    _idx, owner, name, params, pi, label, path = case
    where = f"{owner}.{name}"
    if pi == -1:
        return f"{where}(plausible arguments)"
    if pi == -2:
        return f"{where}(one argument too many)"
    if pi == -3:
        return f"{where}(no_such_parameter=1)"
    return f"{where}({params[pi][0]}{''.join(f'[{k!r}]' for k in path)}={label})"


def run_cases(cases, root, env, tally=None):
    """Runs `cases` in child processes; returns the failures, each naming the
    call, and how many calls answered. A child that dies or stops answering is replaced, going on after
    the call it was in."""
    root.mkdir(parents=True, exist_ok=True)
    work_path = root / "work.json"
    failures = []
    answered = 0
    start = 0
    stderr_path = root / "stderr.txt"
    while start < len(cases):
        work_path.write_text(json.dumps({"cases": cases, "start": start}))
        with open(stderr_path, "ab") as err:
            proc = subprocess.Popen([sys.executable, __file__, "--child", str(work_path), str(root / "data")],
                                    stdout=subprocess.PIPE, stderr=err, env=env, cwd=root)
        current, buf, done = None, b"", False
        deadline = time.monotonic() + CALL_TIMEOUT * 3  # start-up, then per call
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                proc.kill()
                proc.wait()
                what = describe(cases[current]) if current is not None else "child start-up"
                failures.append(f"{what}: no answer within {CALL_TIMEOUT:.0f} s")
                break
            ready, _, _ = select.select([proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                rc = proc.wait()
                if rc != 0:
                    what = describe(cases[current]) if current is not None else "child start-up"
                    if current is None:
                        tail = stderr_path.read_text(errors="replace").strip().splitlines()[-1:]
                        what += f" ({tail[0] if tail else 'no output'})"
                    sig = f"signal {signal.Signals(-rc).name}" if rc < 0 else f"exit status {rc}"
                    failures.append(f"{what}: child died by {sig}")
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                parts = line.decode().split(" ", 3)
                if parts[0] == "B":
                    current = int(parts[1])
                    began = time.monotonic()
                    deadline = time.monotonic() + CALL_TIMEOUT
                elif parts[0] == "E":
                    answered += 1
                    status = parts[2]
                    if status == "setup":
                        # One line per target that could not be made, not one per call.
                        note = f"{cases[int(parts[1])][1]} could not be made: {json.loads(parts[3])}"
                        if note not in failures:
                            failures.append(note)
                    elif status != "ok":
                        failures.append(f"{describe(cases[int(parts[1])])}: {status}: {json.loads(parts[3])}")
                    elif tally is not None:
                        outcome = json.loads(parts[3]) or "returned"
                        tally[outcome] = tally.get(outcome, 0) + 1
                        took = time.monotonic() - began
                        by_method = tally.setdefault("seconds by method", {})
                        key = f"{cases[current][1]}.{cases[current][2]}"
                        by_method[key] = round(by_method.get(key, 0) + took, 3)
                    current = None
                elif parts[0] == "DONE":
                    done = True
        if done:
            proc.wait()
            break
        if current is None:
            break  # died outside a call: reported above
        start = current + 1
    text = stderr_path.read_text(errors="replace") if stderr_path.exists() else ""
    for mark in ("terminate called", "AddressSanitizer", "runtime error:", "Fatal Python error"):
        if mark in text:
            line = next(ln for ln in text.splitlines() if mark in ln)
            failures.append(f"child stderr: {line[:300]}")
    return failures, answered


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "--child":
    child_main(sys.argv[2], sys.argv[3])
    sys.exit(0)


# --- the tests --------------------------------------------------------------------

import pytest  # noqa: E402  (the child driver above does not need pytest)


TABLE, MISSING = signature_table()

# Families run in parallel children; the engine's methods are split into a
# few slices so the whole sweep stays well under a minute.
ENGINE_SLICES = 4


def _families():
    """Family name -> callables. The two constructors that start real work
    (an engine, an edge) make families of their own, so no family runs much
    longer than the others."""
    fam = {}
    engine = sorted((t for t in TABLE if t[0] == "Engine" and t[1] != "__new__"), key=lambda t: t[1])
    for i, t in enumerate(engine):
        fam.setdefault(f"Engine[{i % ENGINE_SLICES}]", []).append(t)
    for t in TABLE:
        if t[0] == "Engine" and t[1] != "__new__":
            continue
        if t[1] in ("__new__", "init_edge_runtime"):
            group = f"{t[0]}.{t[1]}"
        elif t[0] in ("Edge", "DurableHandle", "ReplicationHandle", "SubscriptionHandle"):
            group = "edge-objects"
        else:
            group = t[0]
        fam.setdefault(group, []).append(t)
    return fam


FAMILIES = _families()


def test_stubs_cover_every_public_member():
    assert MISSING == []
    # The sweep reaches every public member of each swept class.
    import orvim_persist
    assert {t[1] for t in TABLE if t[0] == "Engine"} >= {
        n for n in vars(orvim_persist.Engine) if not n.startswith("_")}
    # The stubs name the parameters the callables take, in their order: the
    # sweep passes them by position, so a stub out of step would junk the
    # wrong one.
    import orvim_edge
    drift = []
    for owner, name, params in TABLE:
        if params is None:
            continue
        holder = {"orvim_persist": orvim_persist, "orvim_edge": orvim_edge}.get(owner) or getattr(
            orvim_persist, owner, None) or getattr(orvim_edge, owner)
        fn = holder if name in ("__new__", "__init__") else getattr(holder, name)
        sig = getattr(fn, "__text_signature__", None)
        if sig is None:
            continue
        real = [p.split("=")[0].strip() for p in sig.strip("()").split(",")]
        real = [p for p in real if p and p not in ("$self", "$cls", "$type", "/", "*")]
        if real != [p for (p, _a, _d) in params]:
            drift.append(f"{owner}.{name}: text signature {real}, stub {[p for (p, _a, _d) in params]}")
    assert drift == []


def _env(root):
    env = dict(os.environ)
    env["XDG_RUNTIME_DIR"] = str(root / "run")
    (root / "run").mkdir(mode=0o700, parents=True, exist_ok=True)
    for var in list(env):
        if var.startswith("ORVIM_PERSIST_"):
            del env[var]
    return env


def _sweep_family(family, root):
    cases = []
    for owner, name, params in FAMILIES[family]:
        for pi, label, path in cases_for(owner, name, params):
            cases.append([len(cases), owner, name, params, pi, label, path])
    tally = {} if os.environ.get("ORVIM_HOSTILE_TALLY") else None
    failures, answered = run_cases(cases, root / "sweep", _env(root), tally)
    return cases, failures, answered, tally


@pytest.fixture(scope="module")
def sweeps(request, tmp_path_factory):
    """The families this run selected, swept side by side (each child holds
    one engine, so families are independent); results by family."""
    import concurrent.futures
    wanted = sorted({item.callspec.params["family"] for item in request.session.items
                     if getattr(item, "callspec", None) and "family" in item.callspec.params
                     and item.module is request.module})
    workers = max(1, min(4, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {f: pool.submit(_sweep_family, f, tmp_path_factory.mktemp("hostile")) for f in wanted}
        return {f: fut.result() for f, fut in futures.items()}


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_hostile_arguments(family, sweeps):
    cases, failures, answered, tally = sweeps[family]
    if tally is not None:  # how the calls ended, for a reader checking what the sweep reaches
        with open(os.environ["ORVIM_HOSTILE_TALLY"], "a") as f:
            slow = sorted(tally.pop("seconds by method", {}).items(), key=lambda kv: -kv[1])[:5]
            f.write(f"{family}: {json.dumps(tally, sort_keys=True)} slowest: {slow}\n")
    # Every call answered, or reported as the call its child died or hung in.
    assert answered + len([f for f in failures if "child died" in f or "no answer" in f]) == len(cases), failures
    assert not failures, f"{len(failures)} of {len(cases)} calls failed:\n" + "\n".join(failures)
