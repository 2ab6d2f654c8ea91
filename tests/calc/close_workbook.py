#!/usr/bin/python3
"""Closes the workbook that a headless docreg export is writing, as a user closing its window does.

    close_workbook.py OUTPUT ROWS

Finds the docreg process exporting to OUTPUT, connects to its private office (pipe
docreg-UID-PID), waits until the workbook saved as OUTPUT has ROWS data rows (row 4 on), and
asks it to close. Prints "vetoed" when the office held the close back for docreg (the workbook's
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


def docreg_pid():
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if args and args[0].endswith("docreg") and output in args:
            return int(entry)
    return None


pid = None
while pid is None and time.time() < deadline:
    pid = docreg_pid() or time.sleep(0.05)
if pid is None:
    sys.exit("no docreg exports to " + output)

local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
url = "uno:pipe,name=docreg-%d-%d;urp;StarOffice.ComponentContext" % (os.getuid(), pid)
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
