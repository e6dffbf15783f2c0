"""Helpers of the Python benchmarks (not a benchmark itself): a seconds-against-agreement scatter written as SVG,
so that drawing needs nothing beyond the standard library."""

import math
from xml.sax.saxutils import escape

WIDTH, HEIGHT = 940, 460
LEFT, RIGHT, TOP, BOTTOM = 70, 370, 40, 60
COLOURS = {"ours": "#1f77b4", "peer": "#d62728", "ours, streaming": "#17becf", "peer, streaming": "#ff7f0e"}


def scatter(path, title, points):
    """points: (name, seconds, ari, group) with group one of COLOURS' keys. Seconds on a log axis, the adjusted Rand
    index on a linear one; every point is labelled with its name in the legend."""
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
    for i, (name, s, ari, group) in enumerate(points):
        x, y, colour = x_of(s), y_of(ari), COLOURS[group]
        marker = (f'<rect x="{x - 5:.1f}" y="{y - 5:.1f}" width="10" height="10" fill="{colour}"/>'
                  if "streaming" in group else f'<circle cx="{x:.1f}" cy="{y:.1f}" r="5" fill="{colour}"/>')
        out.append(marker)
        out.append(f'<text x="{x + 7:.1f}" y="{y - 6:.1f}" font-size="10">{i + 1}</text>')
        ly = TOP + 4 + 15 * i
        out.append(f'<text x="{LEFT + w + 12}" y="{ly + 10}" fill="{colour}">{i + 1}. {escape(name)} '
                   f'({s:.2f} s)</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
