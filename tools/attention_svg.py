#!/usr/bin/env python3
"""Writes the attention variant of the agent's icon.

    python3 tools/attention_svg.py IN.svg OUT.svg

IN.svg is src/menubar/zavivede.svg, whose group "attention" (the warning
mark) is hidden; OUT.svg is the same drawing with that group shown, the icon
the tray shows while the agent cannot serve. Only that one attribute changes,
so that the pen of both icons is the same drawing and the variant reads in
any program that reads the master.
"""

import os
import sys

HIDDEN = '<g id="attention" display="none">'
SHOWN = '<g id="attention">'


def main(argv):
    if len(argv) != 3:
        print("usage: attention_svg.py IN.svg OUT.svg", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        master = f.read()
    if master.count(HIDDEN) != 1:
        print(f"{argv[1]}: no single {HIDDEN} to show", file=sys.stderr)
        return 1
    variant = master.replace(HIDDEN, SHOWN)
    # Written whole or not at all, as the build's other drawings are.
    temporary = argv[2] + ".part"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(variant)
    os.replace(temporary, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
