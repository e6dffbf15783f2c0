#!/usr/bin/env python3
"""Seeded fuzzing of every public entry point of sorvan_cluster._core.

Case i calls one entry point, a function or a class (constructed, then a few of its methods, getters and pickling),
with arguments drawn from the tables in surfaces.py by a generator seeded with (seed, i) alone, so every case
replays by itself. A case passes when each call returns, or raises an Exception subclass with a message (a
MemoryError included: it names the call or the setting). It fails on any other BaseException (a ProgramFault, which
includes a written state that does not read back as written: SORVAN_CHECK_WRITES is on unless set otherwise), a
crash, a sanitizer report, or a call that does not end within the timeout.

  fuzz_module.py [--seed S] [--cases N | --sweep] [--jobs J] [--timeout SECONDS]
  fuzz_module.py --seed S --case I         (one case in this process, step by step)

SORVAN_FUZZ_SEED and SORVAN_FUZZ_CASES set the seed and the count too. The default count is CI's: the regressions
and 3000 random cases, a few minutes on two cores under the sanitizers, in which every method meets each feature,
gate and distance. --sweep runs enough cases for every row's keyword sweep to go round once (each method with each
feature, gate and distance together), about four times as many.
Cases run in J processes (default: one per available processor), each watched by this one, so a crash or a hang is
reported with the case it happened in, its calls, and the end of the process's standard error. The slowest cases
are listed after every run.
"""

import argparse
import importlib
import inspect
import math
import os
import pickle
import re
import select
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import types
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Every state a call writes is read back by the loader as the call ends, as in the test suites: a state no fit
# writes is a ProgramFault. Set before the module reads it, here and in the processes that run the cases; a value
# the caller set stays.
os.environ.setdefault("SORVAN_CHECK_WRITES", "1")

from surfaces import ALWAYS, CLASHES, FALLBACK, PARAMS, READERS, REGRESSIONS, SURFACES, Surface  # noqa: E402

DEFAULT_SEED = 19
DEFAULT_CASES = 3000  # random cases after the regressions: CI's budget
SLOWEST = 5  # the slowest cases listed after a run, to show where the time goes
# The environment a replay needs to load the module the way the failing run did.
REPLAY_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH", "SORVAN_FORCE_SCALAR", "SORVAN_CHECK_WRITES")
# Methods of a class that are called besides its public ones, when the class defines them.
PROTOCOL = {"__getstate__", "__setstate__", "__getnewargs__", "__reduce__", "__reduce_ex__", "__copy__", "__deepcopy__"}


class Failure(Exception):
    """A call ended in a way no input may cause."""


# ----- the entry points present at run time ---------------------------------------------------------------------


def present_surfaces():
    """The rows whose names the modules have, then a row for every other public callable of the core module."""
    rows, seen = [], set()
    for row in SURFACES:
        module = importlib.import_module(row.module)
        if hasattr(module, row.name):
            rows.append(row)
            seen.add((row.module, row.name))
    core = importlib.import_module("sorvan_cluster._core")
    for name in core.__all__:
        if ("sorvan_cluster._core", name) not in seen and callable(getattr(core, name)):
            rows.append(Surface(name))
    return rows


def schedule(rows):
    """Slot list of one round: each row `weight` times, interleaved."""
    slots, left = [], {r.name: r.weight for r in rows}
    while any(left.values()):
        for r in rows:
            if left[r.name]:
                slots.append(r)
                left[r.name] -= 1
    return slots


def case_row(rows, slots, i):
    """The row of random case i and how many earlier cases went to that row (its sweep position)."""
    row = slots[i % len(slots)]
    before = sum(1 for s in slots[: i % len(slots)] if s is row)
    return row, (i // len(slots)) * row.weight + before


def sweep_cases(rows, slots):
    """The regressions, then enough random cases for every sweep to go round once."""
    return len(REGRESSIONS) + max([0] + [math.ceil(len(r.sweep) * len(slots) / r.weight) for r in rows if r.sweep])


# ----- drawing calls --------------------------------------------------------------------------------------------


def signature_of(fn):
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return None


def draw_call(rng, ctx, params, generators, joint=None, fixed=None):
    """Positional and keyword arguments for `params` (None: unknown signature) and a text for them."""
    fixed = fixed or {}
    if params is None:
        values = [FALLBACK(rng, ctx) for _ in range(int(rng.integers(0, 4)))]
        return [v for v, _ in values], {}, ", ".join(t for _, t in values)
    together, together_text = joint(rng, ctx) if joint else ({}, "")
    args, kwargs, texts = [], {}, []
    positional = rng.random() < 0.3
    clean, method = ctx.get("clean"), fixed.get("method")
    for p in params:
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        required = p.default is inspect.Parameter.empty
        if p.name in fixed:
            value, note = fixed[p.name], repr(fixed[p.name])
        elif p.name in together:
            value, note = together[p.name], "(joint)"
        elif (required or (clean and p.name in ALWAYS) or rng.random() < 0.5) and not (
            clean and p.name in READERS and method not in READERS[p.name]
        ):
            value, note = generators.get(p.name, PARAMS.get(p.name, FALLBACK))(rng, ctx)
        else:
            positional = False  # an omitted parameter ends the positional run
            continue
        if positional and p.kind is p.POSITIONAL_OR_KEYWORD:
            args.append(value)
            texts.append(note)
        else:
            positional = False
            kwargs[p.name] = value
            texts.append(f"{p.name}={note}")
    for name, clash in CLASHES.items():
        if clean and name in kwargs and clash(kwargs):
            del kwargs[name]
            texts = [t for t in texts if not t.startswith(name + "=")]
    if not clean and rng.random() < 0.05:
        kwargs["not_a_parameter"] = 1
        texts.append("not_a_parameter=1")
    if not clean and rng.random() < 0.03:
        args = [None] * (len(params) + 1)
        kwargs = {}
        texts = [f"{len(args)} positional Nones"]
    return args, kwargs, ", ".join(texts) + (f" {together_text}" if together_text else "")


def outcome(call):
    """Runs call(); returns "returned" or the exception's type name, or raises Failure for an outcome no input may
    cause."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - every Exception subclass is an accepted answer
        if not str(e):
            raise Failure(f"{type(e).__name__} without a message") from e
        return type(e).__name__
    except BaseException as e:
        raise Failure(f"{type(e).__module__}.{type(e).__name__} is not an Exception: {e}") from e
    return "returned"


# ----- running cases --------------------------------------------------------------------------------------------


class Case:
    """One case: its calls, announced before each runs, and their outcomes."""

    def __init__(self, seed, index, rows, slots, tmp, announce):
        self.rng = np.random.default_rng([seed, index])
        self.regression = REGRESSIONS[index] if index < len(REGRESSIONS) else None
        self.row, self.k = case_row(rows, slots, index - len(REGRESSIONS))
        # Most cases draw only valid values, to reach the core; the rest put an edge in now and then.
        self.ctx = {"tmp": tmp, "clean": self.rng.random() < 0.7}
        self.announce = announce
        self.outcomes = []
        self.name = "regressions" if self.regression else self.row.name

    def call(self, text, fn, *args, **kwargs):
        self.announce(text)
        self.outcomes.append(outcome(lambda: fn(*args, **kwargs)))

    def run(self):
        if self.regression is not None:
            core = importlib.import_module("sorvan_cluster._core")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self.call(f"regression: {self.regression.what}", self.regression.call, core)
            if self.outcomes[-1] != self.regression.expect:
                raise Failure(f"expected {self.regression.expect}, got {self.outcomes[-1]}")
            return
        target = getattr(importlib.import_module(self.row.module), self.row.name)
        fixed = self.row.sweep[self.k % len(self.row.sweep)] if self.row.sweep else None
        mode = "error" if self.rng.random() < 0.15 else "ignore"
        with warnings.catch_warnings():
            warnings.simplefilter(mode)
            if isinstance(target, type):
                self.run_class(target, fixed, mode)
            else:
                args, kwargs, text = draw_call(
                    self.rng, self.ctx, signature_of(target), self.row.params, self.row.joint, fixed
                )
                self.call(f"{self.row.name}({text}) [warnings: {mode}]", target, *args, **kwargs)

    def run_class(self, cls, fixed, mode):
        rng = self.rng
        holder = []
        if rng.random() < 0.03:
            self.announce(f"{cls.__name__}.__new__({cls.__name__}) [warnings: {mode}]")
            self.outcomes.append(outcome(lambda: holder.append(cls.__new__(cls))))
        else:
            args, kwargs, text = draw_call(rng, self.ctx, signature_of(cls), self.row.params, self.row.joint, fixed)
            self.announce(f"{cls.__name__}({text}) [warnings: {mode}]")
            self.outcomes.append(outcome(lambda: holder.append(cls(*args, **kwargs))))
        if not holder:
            return
        obj = holder[0]
        self.ctx["instance"] = obj
        methods, getters = members(cls)
        for step in range(int(rng.integers(1, self.row.steps + 1))):
            roll = rng.random()
            if roll < 0.15 and getters:
                name = getters[int(rng.integers(len(getters)))]
                self.call(f".{name}", getattr, obj, name)
            elif roll < 0.2:
                self.call("pickle round trip", lambda: pickle.loads(pickle.dumps(obj)))
            elif roll < 0.24 and methods:
                self.concurrent(obj, methods)
            elif methods:
                # The first call is mostly one that feeds the object rows.
                feeders = [m for m in methods if m in ("fit", "partial_fit", "update_many", "fit_predict")]
                pool = feeders if step == 0 and feeders and rng.random() < 0.8 else methods
                name = pool[int(rng.integers(len(pool)))]
                bound = getattr(obj, name)
                args, kwargs, text = draw_call(rng, self.ctx, signature_of(bound), self.row.methods.get(name, {}))
                self.call(f".{name}({text})", bound, *args, **kwargs)

    def concurrent(self, obj, methods):
        """Two method calls on one object from two threads: borrow conflicts must stay exceptions."""
        calls = []
        for _ in range(2):
            name = methods[int(self.rng.integers(len(methods)))]
            bound = getattr(obj, name)
            args, kwargs, text = draw_call(self.rng, self.ctx, signature_of(bound), self.row.methods.get(name, {}))
            calls.append((f".{name}({text})", bound, args, kwargs))
        self.announce("in two threads: " + " | ".join(c[0] for c in calls))
        results = [None, None]

        def run(slot, fn, args, kwargs):
            try:
                results[slot] = outcome(lambda: fn(*args, **kwargs))
            except Failure as e:
                results[slot] = e

        threads = [threading.Thread(target=run, args=(s, c[1], c[2], c[3])) for s, c in enumerate(calls)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            if isinstance(r, Failure):
                raise r
            self.outcomes.append(r)


def members(cls):
    """The methods the fuzz calls (public ones and the pickling protocol the class defines) and the getters."""
    methods, getters = [], []
    for klass in reversed(cls.__mro__[:-1]):
        for name, value in vars(klass).items():
            if isinstance(value, (types.GetSetDescriptorType, property)):
                getters.append(name)
            elif (not name.startswith("_") or name in PROTOCOL) and callable(getattr(cls, name, None)):
                methods.append(name)
    return sorted(set(methods)), sorted(set(getters))


def child(args):
    """Runs cases [first, last) and reports each call on the report pipe: "> i text", "< i row outcomes", "! i why"."""
    report = os.fdopen(args.report_fd, "w", buffering=1)
    rows = present_surfaces()
    slots = schedule(rows)
    with tempfile.TemporaryDirectory(prefix="sorvan-fuzz-") as tmp:
        for i in range(args.first, args.last):

            def announce(text, i=i):
                report.write(f"> {i} {text}\n")

            case = Case(args.seed, i, rows, slots, tmp, announce)
            began = time.monotonic()
            try:
                case.run()
            except Failure as e:
                report.write(f"! {i} {e}\n")
                traceback.print_exc()
                return 1
            report.write(f"< {i} {time.monotonic() - began:.3f} {case.name} {','.join(case.outcomes)}\n")
    report.write("done\n")
    return 0


def replay(args):
    """One case in this process, printing each call and its outcome."""
    rows = present_surfaces()
    slots = schedule(rows)
    with tempfile.TemporaryDirectory(prefix="sorvan-fuzz-") as tmp:
        case = Case(args.seed, args.case, rows, slots, tmp, lambda text: print("  " + text, flush=True))
        print(f"case {args.case} of seed {args.seed}: {case.name}", flush=True)
        case.run()
        print("outcomes:", ", ".join(case.outcomes))
    return 0


# ----- the watching process -------------------------------------------------------------------------------------


class Worker:
    def __init__(self, args, first, last, env):
        self.first, self.last = first, last
        read_fd, write_fd = os.pipe()
        self.stderr = tempfile.TemporaryFile()
        command = [sys.executable, os.path.abspath(__file__), "--child", "--seed", str(args.seed),
                   "--first", str(first), "--last", str(last), "--report-fd", str(write_fd)]  # fmt: skip
        self.env = env
        self.proc = subprocess.Popen(command, pass_fds=(write_fd,), stdout=self.stderr, stderr=self.stderr, env=env)
        os.close(write_fd)
        self.reader = os.fdopen(read_fd, "r")
        self.current, self.calls, self.since, self.done = first, [], time.monotonic(), False

    def tail(self, lines=80):
        self.stderr.seek(0)
        text = self.stderr.read().decode(errors="replace").splitlines()
        return "\n".join(text[-lines:])

    def refused_allocation(self):
        """Whether the process was ended by ASan refusing an allocation. Its operator new reports a request beyond
        its limit and exits where the plain runtime throws bad_alloc, which the module raises as MemoryError: an
        accepted answer, so the cases after it go on in a new process."""
        self.stderr.seek(0)
        return re.search(rb"SUMMARY: AddressSanitizer: (allocation-size-too-big|out-of-memory)", self.stderr.read())


def watch(args):
    rows = present_surfaces()
    slots = schedule(rows)
    cases = sweep_cases(rows, slots) if args.sweep else args.cases
    jobs = max(1, min(args.jobs, cases))
    print(f"fuzz_module: seed {args.seed}, {cases} cases, {jobs} processes; entry points: "
          + ", ".join(f"{r.name} x{r.weight}" for r in rows), flush=True)  # fmt: skip
    bounds = [cases * j // jobs for j in range(jobs + 1)]
    # Every other process takes the scalar loops instead of the vector kernels.
    envs = [dict(os.environ, **({"SORVAN_FORCE_SCALAR": "1"} if j % 2 else {})) for j in range(jobs)]
    workers = [Worker(args, bounds[j], bounds[j + 1], envs[j]) for j in range(jobs)]
    tally, slowest, started, failure = {}, [], time.monotonic(), None
    while failure is None and not all(w.done for w in workers):
        live = {w.reader: w for w in workers if not w.done}
        ready, _, _ = select.select(list(live), [], [], 1.0)
        for stream in ready:
            w = live[stream]
            line = stream.readline()
            if not line:
                w.proc.wait()
                w.done = True
                if w.proc.returncode != 0 and w.refused_allocation():
                    tally.setdefault("(any)", {}).setdefault("allocation refused by ASan", 0)
                    tally["(any)"]["allocation refused by ASan"] += 1
                    if w.current + 1 < w.last:
                        workers[workers.index(w)] = Worker(args, w.current + 1, w.last, w.env)
                elif w.proc.returncode != 0 and failure is None:
                    failure = (w, f"the process ended with status {w.proc.returncode}")
                continue
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == ">":
                index, _, text = rest.partition(" ")
                if int(index) != w.current:
                    w.current, w.calls = int(index), []
                w.calls.append(text)
                w.since = time.monotonic()
            elif kind == "<":
                _, seconds, name, outcomes = (rest.split(" ", 3) + [""])[:4]
                for o in filter(None, outcomes.split(",")):
                    tally.setdefault(name, {}).setdefault(o, 0)
                    tally[name][o] += 1
                slowest = sorted(slowest + [(float(seconds), w.current, w.calls)], reverse=True)[:SLOWEST]
                w.current, w.calls = w.current + 1, []
            elif kind == "!":
                failure = (w, rest.partition(" ")[2])
        for w in workers:
            if not w.done and failure is None and time.monotonic() - w.since > args.timeout:
                failure = (w, f"no call ended within {args.timeout:g} s")
    for w in workers:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()
    if failure is not None:
        w, why = failure
        print(f"fuzz_module: case {w.current} of seed {args.seed} FAILED: {why}")
        print("calls of the case (the last one is where it happened):")
        for text in w.calls:
            print("  " + text)
        setting = " ".join(f"{k}='{w.env[k]}'" for k in REPLAY_ENV if k in w.env)
        print(f"replay: {setting} {sys.executable} {os.path.relpath(__file__)} --seed {args.seed} --case {w.current}")
        print("standard error of its process, last lines:")
        print(w.tail())
        return 1
    for name in sorted(tally):
        counts = sorted(tally[name].items(), key=lambda kv: -kv[1])
        print(f"  {name}: " + ", ".join(f"{n} {o}" for o, n in counts))
    print("slowest cases:")
    for seconds, index, calls in slowest:
        print(f"  {seconds:7.1f} s  case {index}: " + " ".join(calls)[:200])
    print(f"fuzz_module: {cases} cases passed (seed {args.seed}) in {time.monotonic() - started:.0f} s", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=int(os.environ.get("SORVAN_FUZZ_SEED", DEFAULT_SEED)))
    env_cases = os.environ.get("SORVAN_FUZZ_CASES")
    parser.add_argument("--cases", type=int, default=int(env_cases) if env_cases else len(REGRESSIONS) + DEFAULT_CASES)
    parser.add_argument("--sweep", action="store_true", help="run every keyword sweep round once")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    # Generous: the heaviest heads choosing k by themselves take minutes under ASan, and they are not hung.
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds one call may take")
    parser.add_argument("--case", type=int, help="replay one case in this process")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--first", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--last", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--report-fd", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    if args.case is not None:
        return replay(args)
    return watch(args)


if __name__ == "__main__":
    sys.exit(main())
