#!/usr/bin/env python3
"""Writes the two vector animations of the flash (Lottie JSON):

  confetti.json  a one-shot burst of paper confetti from the bottom corners, across the screen
  Waving.json    a waving hand, made to loop

Usage: make_animations.py <out-dir>   (the committed copies live in resources/animations)
The output is deterministic: the random draws use a fixed seed.
"""
import json
import math
import os
import random
import sys


def static(v):
    return {"a": 0, "k": v}


def keyframes(frames, values, ease=None):
    """Animated property with one keyframe per (frame, value); ease is (ox, oy, ix, iy)."""
    ox, oy, ix, iy = ease or (0.0, 0.0, 1.0, 1.0)
    ks = []
    for i, (t, v) in enumerate(zip(frames, values)):
        v = v if isinstance(v, list) else [v]
        k = {"t": t, "s": [round(x, 1) for x in v]}
        if i + 1 < len(frames):
            k["o"] = {"x": [ox], "y": [oy]}
            k["i"] = {"x": [ix], "y": [iy]}
        ks.append(k)
    return {"a": 1, "k": ks}


def transform(p=(0, 0), a=(0, 0), s=(100, 100), r=0, o=100):
    return {"ty": "tr", "p": static(list(p)), "a": static(list(a)), "s": static(list(s)),
            "r": static(r), "o": static(o), "sk": static(0), "sa": static(0)}


def fill(rgb, opacity=100):
    return {"ty": "fl", "c": static(list(rgb) + [1]), "o": static(opacity), "r": 1}


def stroke(rgb, width, opacity=100):
    return {"ty": "st", "c": static(list(rgb) + [1]), "o": static(opacity), "w": static(width),
            "lc": 2, "lj": 2, "ml": 4}


def rect(w, h, radius, p=(0, 0)):
    return {"ty": "rc", "d": 1, "s": static([w, h]), "p": static(list(p)), "r": static(radius)}


def ellipse(w, h, p=(0, 0)):
    return {"ty": "el", "d": 1, "s": static([w, h]), "p": static(list(p))}


def group(items, tr=None):
    return {"ty": "gr", "it": items + [tr or transform()]}


def layer(index, name, shapes, ks, ip, op):
    return {"ddd": 0, "ind": index, "ty": 4, "nm": name, "sr": 1, "ks": ks, "ao": 0,
            "shapes": shapes, "ip": ip, "op": op, "st": 0, "bm": 0}


def hex_rgb(h):
    return [int(h[i:i + 2], 16) / 255.0 for i in (0, 2, 4)]


def confetti():
    rnd = random.Random(20240517)
    w, h, fps, frames = 1920, 1080, 60, 240
    palette = ["FA6666", "FF9933", "FFD94D", "66D980", "4DB3E6", "6680F2", "9966E6", "E666B3",
               "FFFFFF"]
    layers = []
    step = 8  # a keyframe every 8 frames; the player interpolates linearly between them
    for n in range(130):
        # Two cannons at the bottom corners. Each piece is aimed at a point it reaches: a
        # horizontal reach spread over the whole width (so the pieces cross the middle and
        # the far side) and a peak height between a third of the screen and its top.
        left = n % 2 == 0
        x0 = rnd.uniform(-40, 80) if left else rnd.uniform(w - 80, w + 40)
        y0 = h + rnd.uniform(10, 60)
        reach = w * (0.1 + 0.95 * (n // 2 + rnd.random()) / 65)
        peak = h * rnd.uniform(0.35, 0.97)
        start = rnd.randint(0, 14)
        drag = rnd.uniform(1.0, 1.4)          # horizontal: reach = vx / drag
        gravity = rnd.uniform(850, 1000)
        terminal = rnd.uniform(150, 240)
        vx = reach * drag * (1 if left else -1)
        vy = -math.sqrt(2 * gravity * (y0 - (h - peak)))
        sway = rnd.uniform(20, 70)
        sway_rate = rnd.uniform(2.0, 4.5)
        spin = rnd.uniform(-540, 540)
        flip_rate = rnd.uniform(2.0, 5.0)
        pw, ph = rnd.uniform(14, 26), rnd.uniform(8, 14)
        round_piece = rnd.random() < 0.25
        colour = hex_rgb(rnd.choice(palette))

        ts, ps, ss = [], [], []
        x, y = x0, y0
        cvx, cvy = vx, vy
        t = start
        dt = 1 / fps
        while True:
            age = (t - start) / fps
            ts.append(t)
            ps.append([x + sway * math.sin(age * sway_rate) * min(1.0, age), y, 0])
            ss.append([100 * math.cos(age * flip_rate * math.pi), 100, 100])
            if t >= frames:
                break
            # Air drag slows the burst sideways; gravity pulls towards a gentle terminal fall.
            # Stepped frame by frame, a keyframe every `step` frames.
            for _ in range(min(step, frames - t)):
                x += cvx * dt
                y += cvy * dt
                cvx -= cvx * drag * dt
                cvy += gravity * dt
                if cvy > terminal:
                    cvy -= (cvy - terminal) * min(1.0, 5.0 * dt)
            t = min(frames, t + step)

        shape = ellipse(ph * 1.2, ph * 1.2) if round_piece else rect(pw, ph, 2)
        end_age = (frames - start) / fps
        ks = {"o": keyframes([start, frames - 50, frames], [100, 100, 0]),
              "r": keyframes([start, frames], [0, spin * end_age]),
              "p": keyframes(ts, ps),
              "a": static([0, 0, 0]), "s": keyframes(ts, ss)}
        layers.append(layer(n + 1, "piece %d" % n, [group([shape, fill(colour)])], ks,
                            start, frames + 1))
    return {"v": "5.7.4", "fr": fps, "ip": 0, "op": frames, "w": w, "h": h, "nm": "confetti",
            "ddd": 0, "assets": [], "layers": layers}


def waving():
    w = h = 400
    fps, frames = 30, 48
    skin = hex_rgb("FFCC4D")
    edge = hex_rgb("E0A000")
    shade = hex_rgb("F2B630")
    wrist = (200, 318)
    # The hand, drawn upright around the wrist pivot (coordinates in the comp).
    fingers = [  # (centre x, top y, width, height)
        (146, 96, 40, 130), (188, 72, 42, 150), (231, 80, 42, 142), (270, 112, 38, 116),
    ]
    items = []
    # Thumb, tilted outwards on the left.
    thumb = group([rect(40, 112, 20), fill(skin), stroke(edge, 6)],
                  transform(p=(120, 224), r=-38))
    items.append(thumb)
    for cx, top, fw, fh in fingers:
        items.append(group([rect(fw, fh, fw / 2, p=(cx, top + fh / 2)), fill(skin),
                            stroke(edge, 6)]))
    palm = group([rect(156, 150, 56, p=(208, 246)), fill(skin), stroke(edge, 6)])
    items.append(palm)
    # Soft shading on the palm and the finger creases.
    items.append(group([ellipse(84, 56, p=(214, 262)), fill(shade, 55)]))
    ts = [0, 12, 24, 36, 48]
    rot = [-14, 18, -14, 18, -14]
    ks = {"o": static(100), "r": keyframes(ts, rot, ease=(0.45, 0, 0.55, 1)),
          "p": static([wrist[0], wrist[1], 0]), "a": static([wrist[0], wrist[1], 0]),
          "s": static([100, 100, 100])}
    hand = layer(3, "hand", items, ks, 0, frames + 1)

    def motion_lines(index, name, side, phase):
        # Two short arcs beside the fingertips that flash with each swing.
        sx = 1 if side > 0 else -1
        paths = []
        for k, (r0, spread) in enumerate(((150, 16), (176, 14))):
            pts = []
            for j in range(5):
                a = math.radians(-90 + sx * (32 + spread * j / 4 + k * 4))
                pts.append([wrist[0] + r0 * math.cos(a) * 1.45, wrist[1] + r0 * math.sin(a) * 1.35])
            verts = [[round(p[0], 1), round(p[1], 1)] for p in pts]
            zeros = [[0, 0] for _ in verts]
            paths.append({"ty": "sh", "d": 1, "ks": static({"c": False, "v": verts, "i": zeros,
                                                            "o": zeros})})
        ts_l = [phase, phase + 6, phase + 12, phase + 24, phase + 30, phase + 36]
        op_l = [0, 90, 0, 0, 90, 0]
        ts_c = [t % frames for t in ts_l]
        pairs = sorted(zip(ts_c, op_l))
        if pairs[0][0] != 0:
            pairs.insert(0, (0, pairs[-1][1]))
        if pairs[-1][0] != frames:
            pairs.append((frames, pairs[0][1]))
        ks_l = {"o": keyframes([p[0] for p in pairs], [p[1] for p in pairs]), "r": static(0),
                "p": static([0, 0, 0]), "a": static([0, 0, 0]), "s": static([100, 100, 100])}
        return layer(index, name, [group(paths + [stroke(edge, 7)])], ks_l, 0, frames + 1)

    return {"v": "5.7.4", "fr": fps, "ip": 0, "op": frames, "w": w, "h": h, "nm": "Waving",
            "ddd": 0, "assets": [],
            "layers": [hand, motion_lines(1, "lines right", 1, 6), motion_lines(2, "lines left", -1, 18)]}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    for name, doc in (("confetti", confetti()), ("Waving", waving())):
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(doc, f, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    main()
