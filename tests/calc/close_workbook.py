#!/usr/bin/python3
"""Closes the workbook that a headless docreg export is writing, as a user closing its window does.

    close_workbook.py OUTPUT ROWS

Finds the docreg process exporting to OUTPUT, connects to its private office (the pipe that
the office's --accept names; the office is a child of docreg's keeper, a child of docreg), waits
until the workbook saved as OUTPUT has ROWS data rows (row 4 on), and asks it to close. Prints "vetoed" when the office held the close back for docreg (the workbook's
before-close handler then saves and closes it), "closed" when it closed at once; exits 1 when it
found nothing to close.
"""
import os
import sys
import time

import uno
from com.sun.star.util import CloseVetoException

output, rows = os.path.abspath(sys.argv[1]), int(sys.argv[2])
deadline = time.time() + 60


def processes():
    """(pid, parent pid, arguments) of every process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        yield int(entry), parent, args


def office_pipe():
    """The pipe of the private office of the docreg that exports to OUTPUT."""
    running = list(processes())
    docreg = {pid for pid, _, args in running if args[0].endswith("docreg") and output in args}
    keepers = {pid for pid, parent, _ in running if parent in docreg}
    for _, parent, args in running:
        if parent in keepers:
            for arg in args:
                if arg.startswith("--accept=pipe,name="):
                    return arg[len("--accept=pipe,name="):].split(";")[0]
    return None


pipe = None
while pipe is None and time.time() < deadline:
    pipe = office_pipe() or time.sleep(0.05)
if pipe is None:
    sys.exit("no docreg with a private office exports to " + output)

local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
url = "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe
context = None
while context is None and time.time() < deadline:
    try:
        context = resolver.resolve(url)
    except Exception:
        time.sleep(0.1)
if context is None:
    sys.exit("no office on " + url)
desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
target = uno.systemPathToFileUrl(output)

while time.time() < deadline:
    for doc in desktop.Components:
        if doc.supportsService("com.sun.star.sheet.SpreadsheetDocument") and doc.Location == target:
            if doc.Sheets.getByIndex(0).getCellByPosition(0, 3 + rows - 1).String:
                try:
                    doc.close(True)
                    print("closed")
                except CloseVetoException:
                    print("vetoed")
                sys.exit(0)
    time.sleep(0.05)
sys.exit("the workbook never had %d rows" % rows)
