#!/usr/bin/python3
"""docreg's message catalogue against its sources: every message that the sources mark (Tr,
TrN, TrNoop, extracted by po/make-pot with xgettext) is in po/docreg.pot, and each translation
(po/LANG.po) has every one of them translated, none fuzzy and none left over, with as many "{}" as
the English has. Usage: catalogue_test.py SOURCE_DIR"""

import os
import subprocess
import sys
import tempfile


def entries(path):
    """The catalogue's messages: {(context, msgid, plural): (msgstrs, fuzzy)}, obsolete ones left
    out, the header too."""
    text = subprocess.run(["msgcat", "--no-wrap", "--no-location", "--to-code=UTF-8", path],
                          check=True, capture_output=True, text=True).stdout
    found = {}
    for block in text.split("\n\n"):
        fields, fuzzy, field = {}, False, None
        for line in block.splitlines():
            if line.startswith("#~"):
                fields = {}
                break
            if line.startswith("#,"):
                fuzzy = fuzzy or "fuzzy" in line
                continue
            if line.startswith("#"):
                continue
            if line.startswith('"'):
                fields[field] += unquote(line)
                continue
            field, _, value = line.partition(" ")
            fields[field] = unquote(value)
        if "msgid" not in fields or fields["msgid"] == "":
            continue
        key = (fields.get("msgctxt"), fields["msgid"], fields.get("msgid_plural"))
        strs = [v for k, v in sorted(fields.items()) if k.startswith("msgstr")]
        found[key] = (strs, fuzzy)
    return found


def unquote(quoted):
    """A PO string's text: the quotes taken off, its C escapes undone."""
    escapes = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\"}
    body, out, i = quoted[1:-1], [], 0
    while i < len(body):
        if body[i] == "\\" and i + 1 < len(body):
            out.append(escapes.get(body[i + 1], body[i:i + 2]))
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def main():
    source = sys.argv[1]
    os.chdir(source)
    problems = []
    with tempfile.TemporaryDirectory() as work:
        fresh_pot = os.path.join(work, "docreg.pot")
        subprocess.run(["po/make-pot", fresh_pot], check=True)
        fresh = entries(fresh_pot)
        if set(fresh) != set(entries("po/docreg.pot")):
            problems.append("po/docreg.pot is not the sources' (run po/update-pot)")
        for name in sorted(os.listdir("po")):
            if not name.endswith(".po"):
                continue
            translated = entries(os.path.join("po", name))
            for key in sorted(set(translated) - set(fresh), key=str):
                problems.append(f"po/{name}: no source marks {key[1]!r} (run po/update-pot)")
            for key in sorted(fresh, key=str):
                msgid, plural = key[1], key[2]
                if key not in translated:
                    problems.append(f"po/{name}: {msgid!r} is not in it (run po/update-pot)")
                    continue
                strs, fuzzy = translated[key]
                if fuzzy:
                    problems.append(f"po/{name}: the translation of {msgid!r} is fuzzy")
                if not strs or any(not s for s in strs):
                    problems.append(f"po/{name}: {msgid!r} is not translated")
                    continue
                holes = msgid.count("{}")
                if plural is not None and plural.count("{}") != holes:
                    problems.append(f"po/{name}: {msgid!r} and its plural differ in their {{}}")
                for s in strs:
                    if s.count("{}") != holes:
                        problems.append(f"po/{name}: {s!r} has {s.count('{}')} {{}}, "
                                        f"{msgid!r} {holes}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
