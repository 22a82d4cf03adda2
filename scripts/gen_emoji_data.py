#!/usr/bin/env python3
"""Builds src/kelo/data/emoji_data.json, the engine's built-in emoji table.

Sources (Debian packages unicode-data and unicode-cldr-core):
  emoji-test.txt                 every fully-qualified emoji and its name
  annotations/en.xml             English names and keywords of emoji and symbols
  annotationsDerived/en.xml      the same for sequences (skin tones, ZWJ)

Each record is {"emoji": ..., "phrases": [...] or null}: the character or
sequence without variation selectors, and the phrases that name it when
spoken before the word "emoji": its name first, then its keywords, longest
first. Records are sorted by code points. A phrase shared by several records
names the last of them, so the order decides, for example, that "fire" is the
fire extinguisher and "rocket" the astronaut.

Rules that keep the table sayable:
  - ":" and "," are dropped from names ("flag: Japan" -> "flag Japan"): the
    recogniser sends punctuation as tokens of its own, never inside a word.
  - phrases longer than six words are dropped; a record left with none has
    null phrases.
  - a skin-tone variant is named only by its own name; its keywords are the
    base emoji's, and sharing them would hand every keyword of a person to
    the darkest variant sorted last.

Run again after a Unicode update:  python3 scripts/gen_emoji_data.py
"""

import argparse
import json
import os
import sys
import xml.etree.ElementTree as ET

EMOJI_TEST = "/usr/share/unicode/emoji/emoji-test.txt"
CLDR = "/usr/share/unicode/cldr/common"
MAX_WORDS = 6
VARIATION_SELECTORS = {"\ufe0e", "\ufe0f"}
SKIN_TONES = {chr(c) for c in range(0x1F3FB, 0x1F400)}


def strip_vs(s):
    return "".join(c for c in s if c not in VARIATION_SELECTORS)


def read_emoji_test(path):
    """Fully-qualified emoji in file order, with their names."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or ";" not in line:
                continue
            cps, rest = line.split(";", 1)
            status, _, comment = rest.partition("#")
            if status.strip() != "fully-qualified":
                continue
            # comment: "<emoji> E<version> <name>"
            name = comment.strip().split(" ", 2)[2]
            emoji = "".join(chr(int(c, 16)) for c in cps.split())
            out.append((strip_vs(emoji), name))
    return out


def read_annotations(path):
    """cp -> (tts name or None, keywords), variation selectors removed."""
    out = {}
    for a in ET.parse(path).getroot().iter("annotation"):
        cp = strip_vs(a.get("cp"))
        name, keywords = out.get(cp, (None, []))
        text = (a.text or "").strip()
        if a.get("type") == "tts":
            name = text
        else:
            keywords = [k.strip() for k in text.split("|") if k.strip()]
        out[cp] = (name, keywords)
    return out


def speakable(name):
    return " ".join(name.replace(":", " ").replace(",", " ").split())


def phrases_for(name, keywords):
    out, seen = [], set()
    rest = sorted(keywords, key=lambda k: (-len(k), k))
    for p in [speakable(name)] + [" ".join(k.split()) for k in rest]:
        key = p.lower()
        if not p or key in seen or len(p.split()) > MAX_WORDS:
            continue
        seen.add(key)
        out.append(p)
    return out or None


def build(emoji_test, cldr):
    base = read_annotations(os.path.join(cldr, "annotations", "en.xml"))
    derived = read_annotations(os.path.join(cldr, "annotationsDerived", "en.xml"))
    names = dict(read_emoji_test(emoji_test))

    records = {}
    for cp in set(base) | set(names):
        ann_name, keywords = base.get(cp) or derived.get(cp) or (None, [])
        name = names.get(cp) or ann_name
        if name is None:
            continue
        if SKIN_TONES & set(cp) and len(cp) > 1:
            keywords = []
        records[cp] = phrases_for(name, keywords)
    return [{"emoji": cp, "phrases": records[cp]}
            for cp in sorted(records, key=lambda s: [ord(c) for c in s])]


def check(table, emoji_test):
    """The facts the engine's behaviour rests on."""
    by_emoji = {r["emoji"]: r["phrases"] for r in table}
    index = {}
    for r in table:
        for p in r["phrases"] or []:
            index[p.lower()] = r["emoji"]
    first = table[0]
    assert first == {"emoji": "!", "phrases": [
        "exclamation mark", "exclamation point", "exclamation", "bang"]}, first
    assert by_emoji["\u25d5"] is None, by_emoji["\u25d5"]
    assert index["fire"] == "\U0001F9EF", index["fire"]
    assert index["rocket"] == "\U0001F9D1\u200d\U0001F680", index["rocket"]
    missing = [e for e, _ in read_emoji_test(emoji_test) if e not in by_emoji]
    assert not missing, missing[:10]
    assert all(not (VARIATION_SELECTORS & set(r["emoji"])) for r in table)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emoji-test", default=EMOJI_TEST)
    ap.add_argument("--cldr", default=CLDR)
    ap.add_argument("--out", default=os.path.join(here, "..", "src", "kelo", "data",
                                                  "emoji_data.json"))
    args = ap.parse_args()

    table = build(args.emoji_test, args.cldr)
    check(table, args.emoji_test)
    text = json.dumps(table, ensure_ascii=False, indent=2) + "\n"
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    n_phrases = sum(len(r["phrases"] or []) for r in table)
    distinct = {p.lower() for r in table for p in r["phrases"] or []}
    print(f"{args.out}: {len(table)} records, {n_phrases} phrases "
          f"({len(distinct)} distinct), {len(text.encode())} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
