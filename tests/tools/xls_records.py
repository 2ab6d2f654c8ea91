#!/usr/bin/python3
"""Prints the BIFF records of an .xls file's Workbook stream, in order, as one JSON list.

    xls_records.py FILE

The compound file is read by python3-xlrd's own reader. Each record is {"type": number, "size":
bytes, "head": the first 32 bytes of its data in hex}. Zero bytes that pad the stream after its
last record (up to the 4,096 bytes below which a stream would go to the mini stream) are no
records.
"""
import json
import struct
import sys

from xlrd import compdoc


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    doc = compdoc.CompDoc(data, logfile=sys.stderr)
    stream = doc.get_named_stream("Workbook")
    records = []
    at = 0
    while at + 4 <= len(stream):
        if not any(stream[at:]):
            break
        kind, size = struct.unpack_from("<HH", stream, at)
        body = stream[at + 4:at + 4 + size]
        records.append({"type": kind, "size": size, "head": body[:32].hex()})
        at += 4 + size
    json.dump(records, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
