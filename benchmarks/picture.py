"""Helpers of the Python benchmarks (not a benchmark itself): a seconds-against-agreement scatter written as SVG,
so that drawing needs nothing beyond the standard library."""

import math
from xml.sax.saxutils import escape

WIDTH, HEIGHT = 940, 460
LEFT, RIGHT, TOP, BOTTOM = 70, 370, 40, 60
COLOURS = {"ours": "#1f77b4", "peer": "#d62728", "ours, streaming": "#17becf", "peer, streaming": "#ff7f0e"}


def _label_spots(marks, area):
    """Where each point's number goes: marks are (x, y, text) in drawing order, area the plot's (x0, y0, x1, y1).
    Each label takes the first spot beside its point, else the nearest spot in rings below and above it, on a
    leader line, that stays in the plot and overlaps no label placed before it and no other point. Returns
    (x, y, leader) per mark, leader True when a line must join label and point."""
    placed = []

    def free(box):
        x0, y0, x1, y1 = box
        if x0 < area[0] or y0 < area[1] or x1 > area[2] or y1 > area[3]:
            return False
        if any(x0 < b[2] and b[0] < x1 and y0 < b[3] and b[1] < y1 for b in placed):
            return False
        return not any(x0 < mx + 5 and mx - 5 < x1 and y0 < my + 5 and my - 5 < y1 for mx, my, _ in marks)

    spots = []
    for x, y, text in marks:
        width = 6 * len(text)
        near = [(x + 7, y - 6), (x + 7, y + 14), (x - 7 - width, y - 6), (x - 7 - width, y + 14)]
        far = [(x - width / 2 + dx * 14, y + dy)
               for ring in range(1, 9) for dy in (22 + 13 * (ring - 1), -(12 + 13 * ring)) for dx in (0, -1, 1, -2, 2)]
        candidates = near + far
        for i, (lx, ly) in enumerate(candidates):
            box = (lx - 1, ly - 9, lx + width + 1, ly + 2)
            if free(box) or i == len(candidates) - 1:
                placed.append(box)
                spots.append((lx, ly, i >= len(near)))
                break
    return spots


def scatter(path, title, points, missing=()):
    """points: (name, seconds, ari, group) with group one of COLOURS' keys. Seconds on a log axis, the adjusted Rand
    index on a linear one; every point is labelled with its number, and its name in the legend. missing: lines for
    the legend's end, naming the contenders that have no point (stopped at the time limit)."""
    secs = [p[1] for p in points]
    lo = 10 ** math.floor(math.log10(min(secs)))
    hi = 10 ** math.ceil(math.log10(max(secs)))
    ari_lo = min(0.5, math.floor(min(p[2] for p in points) * 10) / 10)
    w, h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def x_of(s):
        return LEFT + w * (math.log10(s) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))

    def y_of(a):
        return TOP + h * (1.0 - (a - ari_lo) / (1.0 - ari_lo + 0.02))

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" font-family="sans-serif" '
        f'font-size="12">',
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
        f'<text x="{LEFT}" y="22" font-size="14">{escape(title)}</text>',
        f'<rect x="{LEFT}" y="{TOP}" width="{w}" height="{h}" fill="none" stroke="#444"/>',
    ]
    decade = lo
    while decade <= hi * 1.0001:
        x = x_of(decade)
        out.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{TOP + h}" stroke="#ddd"/>')
        out.append(f'<text x="{x:.1f}" y="{TOP + h + 16}" text-anchor="middle">{decade:g} s</text>')
        decade *= 10
    a = ari_lo
    while a <= 1.0001:
        y = y_of(a)
        out.append(f'<line x1="{LEFT}" y1="{y:.1f}" x2="{LEFT + w}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 6}" y="{y + 4:.1f}" text-anchor="end">{a:.1f}</text>')
        a += 0.1
    out.append(f'<text x="{LEFT + w / 2}" y="{HEIGHT - 18}" text-anchor="middle">seconds (log scale; left is '
               f'faster)</text>')
    out.append(f'<text x="18" y="{TOP + h / 2}" text-anchor="middle" transform="rotate(-90 18 {TOP + h / 2})">'
               f'adjusted Rand index (up is better)</text>')
    marks = [(x_of(s), y_of(ari), str(i + 1)) for i, (_, s, ari, _) in enumerate(points)]
    spots = _label_spots(marks, (LEFT, TOP, LEFT + w, TOP + h))
    for i, (name, s, ari, group) in enumerate(points):
        (x, y, _), (lx, ly, leader), colour = marks[i], spots[i], COLOURS[group]
        marker = (f'<rect x="{x - 5:.1f}" y="{y - 5:.1f}" width="10" height="10" fill="{colour}"/>'
                  if "streaming" in group else f'<circle cx="{x:.1f}" cy="{y:.1f}" r="5" fill="{colour}"/>')
        out.append(marker)
        if leader:
            end = ly - 9 if ly > y else ly + 2
            out.append(f'<line x1="{x:.1f}" y1="{y:.1f}" x2="{lx + 3 * len(marks[i][2]):.1f}" y2="{end:.1f}" '
                       f'stroke="#999" stroke-width="0.6"/>')
        out.append(f'<text x="{lx:.1f}" y="{ly:.1f}" font-size="10">{i + 1}</text>')
        legend_y = TOP + 4 + 15 * i
        out.append(f'<text x="{LEFT + w + 12}" y="{legend_y + 10}" fill="{colour}">{i + 1}. {escape(name)} '
                   f'({s:.2f} s)</text>')
    for j, line in enumerate(missing):
        legend_y = TOP + 4 + 15 * (len(points) + j)
        out.append(f'<text x="{LEFT + w + 12}" y="{legend_y + 10}" fill="#666">{escape(line)}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
