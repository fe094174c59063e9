"""The peer of the plugin pipeline benchmark: the same work done with pandas.

    /usr/bin/python3 pandas_pipeline.py DB e2e      read_sql + operations + to_json(orient="records")
    /usr/bin/python3 pandas_pipeline.py DB engine   the operations alone on a DataFrame already built

With a third argument, the result rows are also written there (after the measured span), as
a JSON array of [customer, period, rev, qty, margin, price, n], for the benchmark to compare.

pandas reads the columns the pipeline reads, as the plugin run does: like for like.

Prints one JSON line with "seconds" (the best of the engine runs), "cpu_seconds" (the CPU
time of the same span) and "peak_kb" (VmHWM),
plus "rows", the number of result rows, so both sides can be seen to agree.
"""
import json
import sqlite3
import sys
import time

import pandas as pd


# The columns the pipeline below reads.
COLUMNS = "SELECT customer, period, qtyEA, netRevenue, tax FROM sales"


# The fields of the result rows, in the order the benchmark compares them.
RESULT_FIELDS = ("customer", "period", "rev", "qty", "margin", "price", "n")


def peak_rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def pipeline(df):
    # filter: {qtyEA} > 0, then filter: {netRevenue} > 100
    df = df[(df["qtyEA"] > 0) & (df["netRevenue"] > 100)].copy()
    # compute: price = {netRevenue} / {qtyEA}; margin = {netRevenue} - {tax}
    df["price"] = df["netRevenue"] / df["qtyEA"]
    df["margin"] = df["netRevenue"] - df["tax"]
    # group by customer, period: sums and a count, groups in order of first appearance
    g = df.groupby(["customer", "period"], sort=False).agg(
        rev=("netRevenue", "sum"), qty=("qtyEA", "sum"), margin=("margin", "sum"),
        price=("price", "max"), n=("netRevenue", "size")).reset_index()
    # sort by revenue, largest first, stable
    g = g.sort_values("rev", ascending=False, kind="stable")
    # format: rev as 万 with 2 digits, margin with 2 digits, qty whole
    g["rev"] = (g["rev"] / 10000).round(2)
    g["margin"] = g["margin"].round(2)
    g["qty"] = g["qty"].round().astype("int64")
    return g


def main(db_path, mode):
    if mode == "e2e":
        start = time.perf_counter()
        cpu_start = time.process_time()
        conn = sqlite3.connect(db_path)
        df = pd.read_sql(COLUMNS, conn)
        out = pipeline(df)
        text = out.to_json(orient="records", force_ascii=False)
        seconds = time.perf_counter() - start
        cpu = time.process_time() - cpu_start
        rows = len(out)
        del text
    else:
        conn = sqlite3.connect(db_path)
        df = pd.read_sql(COLUMNS, conn)
        seconds = float("inf")
        cpu = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            cpu_start = time.process_time()
            out = pipeline(df)
            seconds = min(seconds, time.perf_counter() - start)
            cpu = min(cpu, time.process_time() - cpu_start)
        rows = len(out)
    if len(sys.argv) > 3:
        out[list(RESULT_FIELDS)].to_json(sys.argv[3], orient="values", force_ascii=False)
    print(json.dumps({"seconds": seconds, "cpu_seconds": cpu, "peak_kb": peak_rss_kb(), "rows": rows}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
