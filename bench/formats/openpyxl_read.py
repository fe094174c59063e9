"""The peer of the xlsx reader: python3-openpyxl in read-only mode reads the first
worksheet whole, keeping every row's values in memory as the reader does. Prints one JSON
line with the seconds of the load plus the read, the CPU seconds of the same span and the process's peak resident memory
in KiB (VmHWM, which an exec starts afresh).

    /usr/bin/python3 openpyxl_read.py BOOK.xlsx
"""
import json
import sys
import time

from openpyxl import load_workbook


def peak_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main(path):
    start = time.perf_counter()
    cpu_start = time.process_time()
    wb = load_workbook(path, read_only=True)
    ws = wb.worksheets[0]
    rows = [row for row in ws.iter_rows(values_only=True)]
    cells = sum(len(r) for r in rows)
    wb.close()
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu_start
    print(json.dumps({"seconds": seconds, "cpu_seconds": cpu, "peak_kb": peak_rss_kb(), "rows": len(rows), "cells": cells}))


if __name__ == "__main__":
    main(sys.argv[1])
