#!/usr/bin/env python3
"""Draws the pictures shipped in resources/: wallpapers, the device frame with its screen mask and
the cursor images. The outputs are committed; run this only to change them (needs ImageMagick's
real convert, /usr/bin/convert on Debian).

    python3 resources/make-resources.py
"""
import json
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERT = "/usr/bin/convert"


def run(*args):
    subprocess.run([CONVERT, *args], check=True)


# ---------------------------------------------------------------- wallpapers
def wallpapers():
    out = os.path.join(HERE, "wallpapers")
    os.makedirs(out, exist_ok=True)
    q = ["-quality", "82", "-strip"]
    run("-size", "1920x1080", "gradient:#1b2a6b-#3fa7d6", *q, os.path.join(out, "ocean.jpg"))
    run("-size", "1080x1920", "gradient:#ff7e5f-#5b2a86", "-rotate", "90", *q, os.path.join(out, "dusk.jpg"))
    run("-size", "1920x1080", "radial-gradient:#3a9d6e-#0f2d25", *q, os.path.join(out, "forest.jpg"))
    run("-size", "1920x1080", "gradient:#e8e8ec-#9aa0ad", *q, os.path.join(out, "mist.jpg"))
    run("-seed", "7", "-size", "480x270", "plasma:#2b1055-#7597de", "-blur", "0x10",
        "-resize", "1920x1080!", *q, os.path.join(out, "nebula.jpg"))


# ---------------------------------------------------------------- device frame
# A dark desktop monitor: a 1600x1000 frame with a 16:10 screen opening.
FRAME_W, FRAME_H = 1600, 1000
SCREEN = (60, 50, 1540, 930)  # left, top, right, bottom (exclusive) in pixels
SCREEN_RADIUS = 18


def device_frame():
    out = os.path.join(HERE, "devices", "desk-monitor")
    os.makedirs(out, exist_ok=True)
    l, t, r, b = SCREEN
    frame = os.path.join(out, "frame.png")
    # Bezel with a transparent screen opening: draw the body, then punch the screen out.
    run("-size", f"{FRAME_W}x{FRAME_H}", "xc:none",
        "-fill", "#1c1d21", "-draw", f"roundrectangle 0,0 {FRAME_W - 1},{FRAME_H - 1} 44,44",
        "-fill", "#2c2e34", "-draw", f"roundrectangle 8,8 {FRAME_W - 9},{FRAME_H - 9} 38,38",
        "-fill", "#0d0e10", "-draw", f"roundrectangle {l - 6},{t - 6} {r + 5},{b + 5} {SCREEN_RADIUS + 6},{SCREEN_RADIUS + 6}",
        "-fill", "#3a3c44", "-draw", f"circle {FRAME_W // 2},{t // 2} {FRAME_W // 2 + 6},{t // 2}",
        "(", "-size", f"{FRAME_W}x{FRAME_H}", "xc:white",
        "-fill", "black", "-draw", f"roundrectangle {l},{t} {r - 1},{b - 1} {SCREEN_RADIUS},{SCREEN_RADIUS}", ")",
        "-alpha", "off", "-compose", "CopyOpacity", "-composite", "-define", "png:compression-level=9", frame)
    # Mask: white where the recorded picture shows, transparent elsewhere.
    run("-size", f"{FRAME_W}x{FRAME_H}", "xc:none", "-fill", "white",
        "-draw", f"roundrectangle {l},{t} {r - 1},{b - 1} {SCREEN_RADIUS},{SCREEN_RADIUS}",
        "-define", "png:compression-level=9", os.path.join(out, "screen-mask.png"))
    frames = [{
        "id": "desk-monitor",
        "name": "Desk Monitor",
        "image": "desk-monitor/frame.png",
        "screenMask": "desk-monitor/screen-mask.png",
        "frameWidth": FRAME_W,
        "frameHeight": FRAME_H,
        "screen": {"x": l / FRAME_W, "y": t / FRAME_H, "width": (r - l) / FRAME_W, "height": (b - t) / FRAME_H},
        "screenRadius": float(SCREEN_RADIUS),
    }]
    with open(os.path.join(HERE, "devices", "devices.json"), "w") as f:
        json.dump(frames, f, indent=2)
        f.write("\n")


# ---------------------------------------------------------------- cursors
# id: (standard width, standard height, hot spot x, hot spot y, image height in pixels, shape)
# Sizes and hot spots are in points; the image heights are those the renderer expects per kind.
CURSORS = {
    "arrow": (17, 23, 4, 4, 958, "arrow"),
    "iBeam": (9, 18, 4, 9, 1350, "ibeam"),
    "iBeamCursorForVerticalLayout": (18, 9, 9, 4, 1000, "ibeam-v"),
    "crosshair": (23, 23, 11, 11, 746, "crosshair"),
    "closedHand": (16, 16, 8, 8, 584, "closed-hand"),
    "openHand": (16, 16, 8, 8, 686, "open-hand"),
    "pointingHand": (17, 18, 6, 1, 767, "pointing-hand"),
    "resizeLeft": (24, 24, 12, 12, 48, "arrow-w"),
    "resizeRight": (24, 24, 12, 12, 48, "arrow-e"),
    "resizeLeftRight": (24, 24, 12, 12, 48, "arrow-we"),
    "resizeUp": (24, 24, 12, 12, 48, "arrow-n"),
    "resizeDown": (24, 24, 12, 12, 600, "arrow-s"),
    "resizeUpDown": (24, 24, 12, 12, 48, "arrow-ns"),
    "disappearingItem": (24, 24, 4, 4, 80, "arrow+puff"),
    "operationNotAllowed": (24, 24, 4, 4, 746, "arrow+forbidden"),
    "dragLink": (20, 23, 4, 4, 42, "arrow+link"),
    "dragCopy": (24, 24, 4, 4, 746, "arrow+plus"),
    "contextualMenu": (24, 24, 4, 4, 966, "arrow+menu"),
    "move": (24, 24, 12, 12, 618, "move"),
    "busyButClickable": (24, 24, 4, 4, 746, "arrow+busy"),
    "help": (24, 24, 4, 4, 746, "arrow+help"),
    "windowResizeNorth": (20, 20, 10, 10, 20, "arrow-n"),
    "windowResizeSouth": (20, 20, 10, 10, 20, "arrow-s"),
    "windowResizeEast": (20, 20, 10, 10, 20, "arrow-e"),
    "windowResizeWest": (20, 20, 10, 10, 20, "arrow-w"),
    "windowResizeNorthEast": (20, 20, 10, 10, 20, "arrow-ne"),
    "windowResizeNorthWest": (20, 20, 10, 10, 20, "arrow-nw"),
    "windowResizeSouthEast": (20, 20, 10, 10, 20, "arrow-se"),
    "windowResizeSouthWest": (20, 20, 10, 10, 20, "arrow-sw"),
    "windowResizeNorthSouth": (20, 20, 10, 10, 20, "arrow-ns"),
    "windowResizeEastWest": (20, 20, 10, 10, 20, "arrow-we"),
    "windowResizeNorthEastSouthWest": (20, 20, 10, 10, 20, "arrow-nesw"),
    "windowResizeNorthWestSouthEast": (20, 20, 10, 10, 20, "arrow-nwse"),
    "topLeftResize": (16, 16, 8, 8, 16, "arrow-nwse"),
    "topRightResize": (16, 16, 8, 8, 16, "arrow-nesw"),
    "bottomLeftResize": (16, 16, 8, 8, 16, "arrow-nesw"),
    "bottomRightResize": (16, 16, 8, 8, 16, "arrow-nwse"),
    "zoomIn": (20, 20, 8, 8, 20, "zoom-in"),
    "zoomOut": (20, 20, 8, 8, 20, "zoom-out"),
}

S = 40  # design pixels per point; each picture is drawn large and scaled to its image height
OUTLINE = "white"
INK = "black"


def pts(points, dx=0.0, dy=0.0, scale=1.0):
    return " ".join(f"{(x * scale + dx) * S:.1f},{(y * scale + dy) * S:.1f}" for x, y in points)


ARROW = [(4, 4), (4, 20), (8, 16.5), (10.8, 22.2), (13.2, 21.1), (10.5, 15.6), (15.5, 15.6)]


def arrow_ops(scale=1.0):
    return [("polygon", pts(ARROW, scale=scale), 1.5 * S, OUTLINE), ("polygon", pts(ARROW, scale=scale), 0, INK)]


def double_arrow(cx, cy, length, angle_deg, heads=(True, True)):
    """A line with arrow heads, as polygons rotated about its centre."""
    import math
    half = length / 2
    shaft = 0.9
    head_len, head_w = 3.4, 3.2
    pts_local = []
    # Build a polygon along +x from -half to +half, then rotate.
    left = -half + (head_len if heads[0] else 0)
    right = half - (head_len if heads[1] else 0)
    poly = []
    if heads[1]:
        poly += [(right, -shaft), (right, -head_w), (half, 0), (right, head_w), (right, shaft)]
    else:
        poly += [(half, -shaft), (half, shaft)]
    if heads[0]:
        poly += [(left, shaft), (left, head_w), (-half, 0), (left, -head_w), (left, -shaft)]
    else:
        poly += [(-half, shaft), (-half, -shaft)]
    a = math.radians(angle_deg)
    for x, y in poly:
        pts_local.append((cx + x * math.cos(a) - y * math.sin(a), cy + x * math.sin(a) + y * math.cos(a)))
    return pts_local


def badge(kind, cx, cy):
    """A small round badge at the lower right of an arrow."""
    r = 4.2
    ops = [("circle", f"{cx * S},{cy * S} {(cx + r) * S},{cy * S}", 1.6 * S, OUTLINE),
           ("circle", f"{cx * S},{cy * S} {(cx + r) * S},{cy * S}", 0,
            {"plus": "#2e9d4a", "forbidden": "#d23a3a", "link": "#3167d6", "menu": "#555",
             "busy": "#555", "help": "#3167d6", "puff": "#888"}[kind])]
    w = 0.9
    if kind in ("plus",):
        ops.append(("polygon", pts([(cx - 2.6, cy - w), (cx + 2.6, cy - w), (cx + 2.6, cy + w), (cx - 2.6, cy + w)]), 0, "white"))
        ops.append(("polygon", pts([(cx - w, cy - 2.6), (cx + w, cy - 2.6), (cx + w, cy + 2.6), (cx - w, cy + 2.6)]), 0, "white"))
    elif kind == "forbidden":
        ops.append(("polygon", pts(double_arrow(cx, cy, 6.0, 45, (False, False))), 0, "white"))
    elif kind == "link":
        ops.append(("polygon", pts([(cx - 2, cy + 2), (cx + 1, cy - 1), (cx - 0.5, cy - 2.4), (cx + 2.6, cy - 2.6),
                                     (cx + 2.4, cy + 0.5), (cx + 1, cy - 0.4), (cx - 1.2, cy + 2.8)]), 0, "white"))
    elif kind == "menu":
        for dy in (-1.8, 0, 1.8):
            ops.append(("polygon", pts([(cx - 2.4, cy + dy - 0.5), (cx + 2.4, cy + dy - 0.5),
                                         (cx + 2.4, cy + dy + 0.5), (cx - 2.4, cy + dy + 0.5)]), 0, "white"))
    elif kind == "busy":
        ops.append(("circle", f"{cx * S},{cy * S} {(cx + 1.3) * S},{cy * S}", 0, "white"))
        ops.append(("polygon", pts([(cx, cy), (cx + 3.4, cy - 1.5), (cx + 3.4, cy + 1.5)]), 0, "#f0b400"))
        ops.append(("polygon", pts([(cx, cy), (cx - 3.4, cy - 1.5), (cx - 3.4, cy + 1.5)]), 0, "#f0b400"))
    elif kind == "help":
        hook = (f"'M {(cx - 1.6) * S:.1f},{(cy - 1.2) * S:.1f} A {1.7 * S:.1f},{1.7 * S:.1f} 0 1 1 "
                f"{(cx + 0.2) * S:.1f},{(cy + 0.6) * S:.1f} L {cx * S:.1f},{(cy + 1.2) * S:.1f}'")
        ops.append(("strokepath", hook, 1.1 * S, "white"))
        ops.append(("circle", f"{cx * S},{(cy + 2.5) * S} {(cx + 0.65) * S},{(cy + 2.5) * S}", 0, "white"))
    elif kind == "puff":
        for ox, oy in ((-1.6, -0.8), (1.5, -1.0), (0, 1.4)):
            ops.append(("circle", f"{(cx + ox) * S},{(cy + oy) * S} {(cx + ox + 1.4) * S},{(cy + oy) * S}", 0, "white"))
    return ops


def shape_ops(shape, w, h):
    cx, cy = w / 2, h / 2
    if shape == "arrow":
        return arrow_ops()
    if shape.startswith("arrow+"):
        return arrow_ops(0.9) + badge(shape.split("+")[1], 17.5, 17.5)
    if shape in ("ibeam", "ibeam-v"):
        bar = [(3.6, 1), (5.4, 1), (5.4, 17), (3.6, 17)]
        serif_t = [(1, 0.5), (8, 0.5), (8, 2), (1, 2)]
        serif_b = [(1, 16), (8, 16), (8, 17.5), (1, 17.5)]
        polys = [bar, serif_t, serif_b]
        if shape == "ibeam-v":
            polys = [[(y, x) for x, y in p] for p in polys]
        ops = [("polygon", pts(p), 1.6 * S, OUTLINE) for p in polys]
        return ops + [("polygon", pts(p), 0, INK) for p in polys]
    if shape == "crosshair":
        bars = [[(cx - 0.6, 1), (cx + 0.6, 1), (cx + 0.6, h - 1), (cx - 0.6, h - 1)],
                [(1, cy - 0.6), (w - 1, cy - 0.6), (w - 1, cy + 0.6), (1, cy + 0.6)]]
        return [("polygon", pts(b), 1.6 * S, OUTLINE) for b in bars] + [("polygon", pts(b), 0, INK) for b in bars]
    if shape in ("open-hand", "closed-hand", "pointing-hand"):
        ops = []
        palm = f"{2.5 * S},{6.5 * S} {13.5 * S},{15.5 * S} {2.2 * S},{2.2 * S}"
        fingers = []
        if shape == "open-hand":
            fingers = [(3, 1.2, 5, 8), (5.5, 0.4, 7.5, 8), (8, 0.4, 10, 8), (10.5, 1.2, 12.5, 8)]
        elif shape == "closed-hand":
            fingers = [(3, 4.2, 5, 8), (5.5, 3.8, 7.5, 8), (8, 3.8, 10, 8), (10.5, 4.2, 12.5, 8)]
        else:
            fingers = [(5, 0.2, 7.4, 9)]
            palm = f"{3 * S},{8 * S} {14 * S},{17 * S} {2.2 * S},{2.2 * S}"
        rects = [f"{a * S},{b * S} {c * S},{d * S} {1.0 * S},{1.0 * S}" for a, b, c, d in fingers] + [palm]
        ops += [("roundrectangle", r, 1.6 * S, OUTLINE) for r in rects]
        ops += [("roundrectangle", r, 0, "#111") for r in rects]
        return ops
    if shape == "move":
        polys = [double_arrow(cx, cy, w - 2, 0), double_arrow(cx, cy, h - 2, 90)]
        return [("polygon", pts(p), 1.6 * S, OUTLINE) for p in polys] + [("polygon", pts(p), 0, INK) for p in polys]
    if shape.startswith("arrow-"):
        d = shape.split("-")[1]
        angle, heads = {
            "e": (0, (False, True)), "w": (0, (True, False)), "we": (0, (True, True)),
            "s": (90, (False, True)), "n": (90, (True, False)), "ns": (90, (True, True)),
            "se": (45, (False, True)), "nw": (45, (True, False)), "nwse": (45, (True, True)),
            "sw": (135, (False, True)), "ne": (135, (True, False)), "nesw": (135, (True, True)),
        }[d]
        length = (w - 3) if angle in (0, 90) else (w - 3) * 1.2
        p = double_arrow(cx, cy, length, angle, heads)
        return [("polygon", pts(p), 1.8 * S, OUTLINE), ("polygon", pts(p), 0, INK)]
    if shape in ("zoom-in", "zoom-out"):
        r = 5.5
        ops = [("polygon", pts(double_arrow(12.5, 12.5, 9, 45, (False, False))), 1.6 * S, OUTLINE),
               ("polygon", pts(double_arrow(13.5, 13.5, 8, 45, (False, False))), 0, INK),
               ("circle", f"{8 * S},{8 * S} {(8 + r) * S},{8 * S}", 1.6 * S, OUTLINE),
               ("circle", f"{8 * S},{8 * S} {(8 + r) * S},{8 * S}", 0, INK),
               ("circle", f"{8 * S},{8 * S} {(8 + r - 1.2) * S},{8 * S}", 0, "white")]
        ops.append(("polygon", pts([(5.2, 7.3), (10.8, 7.3), (10.8, 8.7), (5.2, 8.7)]), 0, INK))
        if shape == "zoom-in":
            ops.append(("polygon", pts([(7.3, 5.2), (8.7, 5.2), (8.7, 10.8), (7.3, 10.8)]), 0, INK))
        return ops
    raise ValueError(shape)


def cursors():
    out = os.path.join(HERE, "cursors")
    os.makedirs(out, exist_ok=True)
    catalogue = []
    for cid, (w, h, hx, hy, asset_h, shape) in CURSORS.items():
        args = ["-size", f"{w * S}x{h * S}", "xc:none"]
        for kind, geom, stroke, colour in shape_ops(shape, w, h):
            if kind == "strokepath":
                args += ["-fill", "none", "-stroke", colour, "-strokewidth", f"{stroke:.1f}",
                         "-draw", f"stroke-linecap round path {geom}"]
                continue
            if stroke:
                args += ["-fill", colour, "-stroke", colour, "-strokewidth", f"{stroke:.1f}"]
            else:
                args += ["-fill", colour, "-stroke", "none"]
            args += ["-draw", f"stroke-linejoin round {kind} {geom}"]
        asset_w = max(1, round(asset_h * w / h))
        args += ["-resize", f"{asset_w}x{asset_h}!", "-define", "png:compression-level=9",
                 os.path.join(out, f"{cid}.png")]
        run(*args)
        catalogue.append({"id": cid, "hotSpot": {"x": hx, "y": hy}, "standardSize": {"width": w, "height": h}})
    with open(os.path.join(out, "catalog.json"), "w") as f:
        json.dump(catalogue, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    wallpapers()
    device_frame()
    cursors()
