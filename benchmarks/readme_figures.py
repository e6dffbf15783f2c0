"""The README's figures beside what a benchmark measures (a helper: `make bench` runs only the scripts with a main).

A benchmark that backs a figure of the README reads the figure from the README itself, so the prose stays the one
place it is written. A check names its passage (words of the first line of its paragraph or list item) and a phrase
with {} where a figure stands ({*} for a run of words, such as a list of scales); the phrase is found with the lines
of the passage joined, and each figure is compared with the measured one. A reworded phrase is reported, not passed.

Each check prints one line, the README's figures and the measured ones side by side:

    figure [bregman] mixture: fits at ARI 1.00, the others  README 5 / 0.82 / 0.83 | measured 9 / 0.82 / 0.83   DRIFT

and `summary()` closes the run with the drifted figures. Tolerances by kind of figure:
- counts, agreement scores (ARI as the README rounds it) and failure scales come from seeded data and a result
  that is the same bit for bit on every run and at every thread count, so they match exactly (`exact`, `claim`);
- timing ratios (`ratio`) drift only beyond a factor of 1.3 either way: the median of rounds that interleave us
  and the peer in one process still moves between runs (six runs of estimator_csr.py at a load average of 33 to 44
  stayed within a factor of 1.3 of their median), while errors the README has had (1.3x where 0.96x was
  measured, 3x slower where 12x faster was) lie outside;
- a span such as "two to three bytes per byte" (`span`) holds each measured value rounded to the figure's last
  digit within the span, and "about N" (`about`) holds within a factor of 1.5.
The exit status stays 0 whatever drifted: `make bench` goes on to the next benchmark, and DRIFT is found by eye or
with grep.
"""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
RATIO_BAND = 1.3
ABOUT_BAND = 1.5
# A figure: a number (with thousands separators, a decimal part, an exponent) or a word ("three", "none").
_FIGURE = r"(\d{1,3}(?:,\d{3})+(?:\.\d+)?|[-+]?\d*\.?\d+(?:e[-+]?\d+)?|[A-Za-z]+)"
_WORDS = "none one two three four five six seven eight nine ten eleven twelve".split()

_drifted = []
_checked = 0


def words(n):
    """A count as the README writes a small one: 0 as "none", 1 to 12 in words, any other in digits."""
    return _WORDS[n] if 0 <= n < len(_WORDS) else f"{n:,}"


def number(text):
    """The value of a figure read from the README: digits, or a count in words."""
    return float(_WORDS.index(text)) if text in _WORDS else float(text.replace(",", ""))


def passage(opening):
    """The paragraph or list item of the README whose first line holds `opening` (a list item's "[scale]:", or the
    words a paragraph starts with), its lines joined by single spaces."""
    lines = README.read_text().splitlines()
    # Lines that start with the words first: they may stand inside another passage too.
    for i in sorted(range(len(lines)), key=lambda i: not lines[i].lstrip().startswith(opening)):
        line = lines[i]
        if opening in line:
            block = [line.strip()]
            for nxt in lines[i + 1 :]:
                if not nxt.strip() or nxt.startswith(("- ", "#", "|", "```")):
                    break
                block.append(nxt.strip())
            return " ".join(block)
    return None


def _read(where, phrase):
    """The README's figures in `phrase` of the passage `where`, or None where the phrase is not found once."""
    text = passage(where)
    if text is None:
        return None
    pattern = ""
    for i, piece in enumerate(re.split(r"(\{\*?\})", phrase)):
        if i % 2:
            pattern += _FIGURE if piece == "{}" else r"(.+?)"
        else:
            pattern += r"\s+".join(re.escape(word) for word in piece.split(" "))
    found = list(re.finditer(pattern, text))
    return list(found[0].groups()) if len(found) == 1 else None  # twice would leave the figure in doubt


def _report(where, what, said, measured, ok):
    global _checked
    _checked += 1
    tag = "   ok" if ok else "   DRIFT"
    print(f"figure [{where}] {what}  README {said} | measured {measured}{tag}", flush=True)
    if not ok:
        _drifted.append(f"[{where}] {what}: README {said}, measured {measured}")


def _tag(where):
    found = re.search(r"\[(\w+)\]", where)
    return found.group(1) if found else where.replace("`", "").strip("- :")


def _said(where, what, phrase, shown):
    """The README's figures in `phrase`, as _read gives them; where the phrase is not found once, that is reported
    as a drift beside `shown` and the result is None."""
    said = _read(where, phrase)
    if said is None:
        _report(_tag(where), what, f'(no "{phrase}")', shown, False)
    return said


def exact(where, what, phrase, *measured):
    """Figures that must read as the README writes them: `measured` holds each one formatted the README's way."""
    measured = [str(m) for m in measured]
    said = _said(where, what, phrase, " / ".join(measured))
    if said is None:
        return
    _report(_tag(where), what, " / ".join(said), " / ".join(measured), said == measured)


def claim(where, what, phrase, holds, measured):
    """A statement without a figure of its own ("does not help"): the phrase is still there, and `holds` says
    whether the measurement (described by `measured`) bears it out."""
    if _said(where, what, phrase, measured) is not None:
        _report(_tag(where), what, phrase, measured, holds)


def ratio(where, what, phrase, measured, load=None):
    """A timing ratio (the phrase's one figure): drifts beyond a factor of RATIO_BAND either way."""
    shown = f"{measured:.2g}" + (f" (load {load})" if load else "")
    said = _said(where, what, phrase, shown)
    if said is None:
        return
    value = number(said[0])
    _report(_tag(where), what, said[0], shown, value / RATIO_BAND <= measured <= value * RATIO_BAND)


def about(where, what, phrase, measured, shown):
    """An "about N" figure (the phrase's one figure): drifts beyond a factor of ABOUT_BAND either way."""
    said = _said(where, what, phrase, shown)
    if said is None:
        return
    value = number(said[0])
    _report(_tag(where), what, said[0], shown, value / ABOUT_BAND <= measured <= value * ABOUT_BAND)


def span(where, what, phrase, values, digits=0):
    """A span "lo to hi" (the phrase's two figures): every value, rounded to `digits` decimals, lies within it."""
    shown = " ".join(f"{v:.{digits + 1}f}" for v in values)
    said = _said(where, what, phrase, shown)
    if said is None:
        return
    low, high = number(said[0]), number(said[1])
    _report(_tag(where), what, f"{said[0]} to {said[1]}", shown,
            all(low <= round(v, digits) <= high for v in values))


def summary(name):
    """The closing line of a benchmark: how many figures it checked, and each one that drifted."""
    if _drifted:
        print(f"{name}: {_checked} README figures checked, {len(_drifted)} DRIFT:")
        for line in _drifted:
            print(f"  DRIFT {line}")
    else:
        print(f"{name}: {_checked} README figures checked, none drifted")
