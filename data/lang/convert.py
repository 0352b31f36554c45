#!/usr/bin/env python3
"""Converts the game's en_us language file into craftgram's table.

usage: data/lang/convert.py SOURCE.json [OUT.json]   (OUT defaults to data/lang/en_us.json)

The game writes positional placeholders as "%1$s"; the table uses the numbered
form "%[1]s". "%%" (a literal per cent sign) is kept, so "%%1$s" stays as it
is. Keys keep their order; non-ASCII text is written as UTF-8.
"""
import json
import os
import re
import sys

PLACEHOLDER = re.compile(r"%%|%([1-9][0-9]*)\$s")


def convert(value):
    return PLACEHOLDER.sub(lambda m: m.group(0) if m.group(1) is None else "%[" + m.group(1) + "]s", value)


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    out = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "en_us.json")
    with open(argv[1], encoding="utf-8") as f:
        table = json.load(f)
    converted = {k: convert(v) for k, v in table.items()}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(converted, f, ensure_ascii=False, indent=2)
        f.write("\n")
    print(f"{out}: {len(converted)} entries")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
