#!/usr/bin/env python3
"""Reads the JSON results scripts/bench.sh wrote and prints one Markdown
table: each workload's figure for the engine and for its peer, and their
ratio (above 1: the engine is faster, or for a figure where less is better,
such as memory, uses less).

The SQL lines appear twice: with the engine's rows in the in-memory delta,
and after a checkpoint (segments and paged runs), whose benchmark has the
same name with _Ckpt appended. Both compare with the same peer figure. The
package database's query lines appear a third time, after writes (a tenth
of the rows deleted, some updated, checkpoint and reopen): the engine's
benchmark and its peer's both with _Writes appended."""
import json
import os
import platform
import sys

# (workload, file, engine benchmark, peer, peer benchmark or (file, peer
# benchmark), metric, unit)
# metric: a counter name, or "items_per_second", or "per_iteration" for the
# inverse of the real time of one iteration.
# Workloads whose engine benchmark also runs after a checkpoint (as
# engine benchmark + "_Ckpt").
TWO_STATES = {"sql_bench", "sql_budget_bench"}
# Metrics where a smaller figure is the better one.
LOWER_IS_BETTER = {"peak_rss_MiB"}

PAIRS = [
    ("SQL point SELECT by key", "sql_bench", "BM_PointSelect_Vorlak", "SQLite", "BM_PointSelect_Sqlite",
     "items_per_second", "queries/s"),
    ("SQL INSERT, 100k rows in one transaction", "sql_bench", "BM_Insert100k_Vorlak", "SQLite",
     "BM_Insert100k_Sqlite", "items_per_second", "rows/s"),
    ("SQL INSERT of 100k rows, peak RSS added", "sql_bench", "BM_Insert100k_Vorlak", "SQLite",
     "BM_Insert100k_Sqlite", "peak_rss_MiB", "MiB"),
    ("SQL filter, no index (1M rows)", "sql_bench", "BM_FilterNoIndex_Vorlak", "SQLite",
     "BM_FilterNoIndex_Sqlite", "per_iteration", "queries/s"),
    ("SQL range filter, full scan (1M rows)", "sql_bench", "BM_FilterRange_Vorlak", "SQLite",
     "BM_FilterRange_Sqlite", "per_iteration", "queries/s"),
    ("SQL filter through an index (1M rows)", "sql_bench", "BM_FilterIndex_Vorlak", "SQLite",
     "BM_FilterIndex_Sqlite", "per_iteration", "queries/s"),
    ("SQL GROUP BY, 1M rows into 1,000 groups", "sql_budget_bench", "BM_GroupBy_Vorlak", "SQLite",
     "BM_GroupBy_Sqlite", "per_iteration", "queries/s"),
    ("SQL ORDER BY ... LIMIT 10 (1M rows)", "sql_budget_bench", "BM_OrderByLimit_Vorlak", "SQLite",
     "BM_OrderByLimit_Sqlite", "per_iteration", "queries/s"),
    ("SQL join of 1M x 1M rows, no index", "sql_budget_bench", "BM_JoinCount_Vorlak", "SQLite",
     "BM_JoinCount_Sqlite", "per_iteration", "queries/s"),
    ("C API point SELECT", "capi_bench", "BM_PointSelect_Capi", "SQLite", "BM_PointSelect_Sqlite",
     "items_per_second", "queries/s"),
    # One record by id inside an open transaction: SQL reads the whole table there.
    ("C API point SELECT inside a transaction", "capi_bench", "BM_TxnPointSelect_Capi", "vorlakdb_txn_get",
     "BM_TxnGet_Capi", "items_per_second", "queries/s"),
    ("C API one-row INSERT, fast durability", "capi_bench", "BM_InsertFast_Capi", "SQLite (sync off)",
     "BM_InsertFast_Sqlite", "items_per_second", "rows/s"),
    ("Full-text indexing", "text_search_bench", "Index_Capi", "FTS5", "Index_Fts5", "items_per_second",
     "docs/s"),
    ("Full-text search, top 10 by BM25", "text_search_bench", "Search_Capi", "FTS5", "Search_Fts5",
     "items_per_second", "queries/s"),
    ("Full-text search after compact, top 10 by BM25", "text_search_bench", "Search_CapiCompacted",
     "before compact", "Search_Capi", "items_per_second", "queries/s"),
    ("HNSW graph build (128-d)", "vector_core_bench", "BM_BuildOurs/0", "hnswlib -march=native", "BM_BuildHnswlib",
     "inserts_per_s", "vectors/s"),
    ("HNSW graph build (128-d)", "vector_core_bench", "BM_BuildOurs/0", "hnswlib, engine's flags",
     "BM_BuildHnswlibProjectFlags", "inserts_per_s", "vectors/s"),
    ("HNSW search, ef 64", "vector_core_bench", "BM_SearchOurs/0", "hnswlib -march=native", "BM_SearchHnswlib",
     "queries_per_s", "queries/s"),
    ("HNSW search, ef 64", "vector_core_bench", "BM_SearchOurs/0", "hnswlib, engine's flags",
     "BM_SearchHnswlibProjectFlags", "queries_per_s", "queries/s"),
    # The engine searches each generation with breadth 2 x ef_search: its
    # ef_search 32 is the peer's ef 64, its ef_search 64 the peer's ef 128.
    ("Vector search through the C API, breadth 64", "vector_search_bench", "Search_Capi/ef_search:32",
     "hnswlib -march=native", "Search_Hnswlib/ef:64", "queries_per_s", "queries/s"),
    ("Vector search through the C API, breadth 64", "vector_search_bench", "Search_Capi/ef_search:32",
     "hnswlib, engine's flags", "Search_HnswlibProjectFlags/ef:64", "queries_per_s", "queries/s"),
    ("Vector search through the C API, breadth 128", "vector_search_bench", "Search_Capi/ef_search:64",
     "hnswlib -march=native", "Search_Hnswlib/ef:128", "queries_per_s", "queries/s"),
    ("Vector search through the C API after compact, breadth 64", "vector_search_bench",
     "Search_CapiCompacted/ef_search:32", "hnswlib -march=native", "Search_Hnswlib/ef:64", "queries_per_s",
     "queries/s"),
    ("Vector search through the C API after compact, breadth 128", "vector_search_bench",
     "Search_CapiCompacted/ef_search:64", "hnswlib -march=native", "Search_Hnswlib/ef:128", "queries_per_s",
     "queries/s"),
    ("C API l2 search, float32, after compact", "vector_search_bench", "Search_Store/int8:0/compacted:1",
     "before compact", "Search_Store/int8:0/compacted:0", "queries_per_s", "queries/s"),
    ("C API l2 search, int8, after compact", "vector_search_bench", "Search_Store/int8:1/compacted:1",
     "before compact", "Search_Store/int8:1/compacted:0", "queries_per_s", "queries/s"),
    ("C API l2 search after compact, int8", "vector_search_bench", "Search_Store/int8:1/compacted:1",
     "float32", "Search_Store/int8:0/compacted:1", "queries_per_s", "queries/s"),
    # The request, record and JSON work of a top-10 search, without a peer:
    # the same requests against a database of ten records.
    ("JSON and records of a top-10 128-d search, C API", "vector_search_bench", "Search_CapiResultPart",
     "(no peer)", None, "cpu_us_per_query", "us CPU/query"),
    ("Durable commits, 1 thread", "commit_peers_bench", "BM_Commit_Vorlak/real_time/threads:1", "RocksDB",
     "BM_Commit_RocksDb/real_time/threads:1", "items_per_second", "commits/s"),
    ("Durable commits, 1 thread", "commit_peers_bench", "BM_Commit_Vorlak/real_time/threads:1", "SQLite",
     "BM_Commit_Sqlite/real_time/threads:1", "items_per_second", "commits/s"),
    ("Durable commits, 16 threads", "commit_peers_bench", "BM_Commit_Vorlak/real_time/threads:16", "RocksDB",
     "BM_Commit_RocksDb/real_time/threads:16", "items_per_second", "commits/s"),
    ("Durable commits, 16 threads", "commit_peers_bench", "BM_Commit_Vorlak/real_time/threads:16", "SQLite",
     "BM_Commit_Sqlite/real_time/threads:16", "items_per_second", "commits/s"),
    ("Durable commits, 16 threads", "commit_peers_bench", "BM_Commit_Vorlak/real_time/threads:16",
     "raw fsync rate", ("capi_bench", "BM_RawFsync/real_time"), "items_per_second", "commits/s"),
]

# The generated package database of sql_bench (bench/package_data.h), after
# the SQL rows above: (benchmark stem, workload, whether SQLite also runs its
# NOT INDEXED form, metric, unit). Where SQLite would read through an index
# the engine's plan does not use, a second row compares with that form of
# the same statement, SQLite's own full scan.
PACKAGE_LINES = [
    ("DepTop", "GROUP BY dep (42k text groups), top 20 by count, 319k rows", True, "per_iteration", "queries/s"),
    ("DepHaving", "GROUP BY dep HAVING COUNT(*) > 1000, top 20, 319k rows", True, "per_iteration", "queries/s"),
    ("KindGroups", "GROUP BY kind (8 text groups), 319k rows", False, "per_iteration", "queries/s"),
    ("SectionGroups", "GROUP BY section (50 text groups), 64k rows", True, "per_iteration", "queries/s"),
    ("MaintainerTop", "GROUP BY maintainer (2,252 groups), top 20, 64k rows", True, "per_iteration",
     "queries/s"),
    ("CountFiles", "COUNT(*) FROM files, 116k rows", True, "per_iteration", "queries/s"),
    ("Counts", "COUNT(col), COUNT(*), COUNT(DISTINCT section), 64k rows", False, "per_iteration", "queries/s"),
    ("JoinGroupSection", "join 64k x 319k on the package id, GROUP BY section", True, "per_iteration",
     "queries/s"),
    ("HashJoinText", "join 319k x 64k on text keys without an index, COUNT(*)", True, "per_iteration",
     "queries/s"),
    ("IndexJoinDep", "index join from depends by dep, a few rows out", False, "per_iteration", "queries/s"),
    ("IndexJoinFiles", "index join from packages by name into files, a few rows out", False, "per_iteration",
     "queries/s"),
    ("ScanSource", "full scan, text equality on the wide table", False, "per_iteration", "queries/s"),
    ("ScanNameRange", "full scan, text range on an indexed column", True, "per_iteration", "queries/s"),
    ("ScanSectionIn", "full scan, IN on an indexed text column", True, "per_iteration", "queries/s"),
    ("ScanNullSize", "full scan, IS NULL", False, "per_iteration", "queries/s"),
    ("AntiJoinName", "anti-join: 319k probes of the unique name index, COUNT(*)", False, "per_iteration",
     "queries/s"),
    ("JoinKindSections", "join 319k x 64k through the name index, GROUP BY kind with COUNT(DISTINCT)", False,
     "per_iteration", "queries/s"),
    ("LookupMaintainer", "equality lookup through an index, about 30 rows", False, "per_iteration", "queries/s"),
    ("LookupDep1000", "equality lookup through an index, about 1,000 rows", False, "per_iteration", "queries/s"),
    ("LookupFilesSorted", "equality lookup through an index, about 100 rows, ORDER BY", False, "per_iteration",
     "queries/s"),
    ("IndexJoinFilesLeft", "LEFT index join from packages by name into files, a few rows out", False,
     "per_iteration", "queries/s"),
    ("IndexJoinFilesCond", "index join into files with a condition on files, a few rows out", False,
     "per_iteration", "queries/s"),
    ("LoadPackages", "bulk load of 64k packages, INSERT with ?, 1,000 rows a transaction", False,
     "items_per_second", "rows/s"),
    ("LoadDepends", "bulk load of 319k dependency rows, INSERT with ?, 1,000 rows a transaction", False,
     "items_per_second", "rows/s"),
    ("CreateIndexSource", "CREATE INDEX on a populated text column, 64k rows", False, "per_iteration",
     "builds/s"),
    ("CreateIndexDependsPkg", "CREATE INDEX on a populated text column, 319k rows", False, "per_iteration",
     "builds/s"),
]


def package_pairs():
    pairs = []
    for stem, workload, scan, metric, unit in PACKAGE_LINES:
        peers = [("SQLite", f"BM_Pkg{stem}_Sqlite")]
        if scan:
            peers.append(("SQLite NOT INDEXED", f"BM_Pkg{stem}_SqliteScan"))
        for peer, theirs in peers:
            pairs.append(("Packages: " + workload, "sql_bench", f"BM_Pkg{stem}_Vorlak", peer, theirs, metric, unit))
    return pairs


# After the last sql_bench row.
_at = max(i for i, p in enumerate(PAIRS) if p[1] == "sql_bench") + 1
PAIRS[_at:_at] = package_pairs()

TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(results_dir, name, cache):
    if name not in cache:
        path = os.path.join(results_dir, name + ".json")
        with open(path) as f:
            data = json.load(f)
        cache[name] = {b["name"]: b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
        cache[name + "#context"] = data.get("context", {})
    return cache[name]


def find(benchmarks, name):
    if name in benchmarks:
        return benchmarks[name]
    # Google Benchmark appends modifiers such as /real_time or /iterations:3.
    for full, b in benchmarks.items():
        if full.split("/real_time")[0].split("/iterations")[0].split("/manual_time")[0] == name:
            return b
    return None


def figure(b, metric):
    if b is None:
        return None
    if metric == "per_iteration":
        return 1.0 / (b["real_time"] * TIME_UNITS[b.get("time_unit", "ns")])
    value = b.get(metric)
    return float(value) if value is not None else None


def fmt(x):
    if x is None:
        return "n/a"
    if x >= 100:
        return f"{x:,.0f}"
    if x >= 1:
        return f"{x:.1f}"
    return f"{x:.3f}"


def main():
    results_dir = sys.argv[1]
    cache = {}
    rows = []
    for workload, file, ours, peer, theirs, metric, unit in PAIRS:
        try:
            benchmarks = load(results_dir, file, cache)
        except (OSError, ValueError) as e:
            print(f"{file}: {e}", file=sys.stderr)
            continue
        # A peer figure may come from another file: (file, benchmark).
        if theirs is None:
            b = None
        elif isinstance(theirs, tuple):
            b = figure(find(load(results_dir, theirs[0], cache), theirs[1]), metric)
        else:
            b = figure(find(benchmarks, theirs), metric)
        states = [("", ours)]
        if file in TWO_STATES:
            states = [(" [delta]", ours), (" [checkpointed]", ours + "_Ckpt")]
        states = [(suffix, name, b) for suffix, name in states]
        if ours.startswith("BM_Pkg") and not ours.startswith(("BM_PkgLoad", "BM_PkgCreateIndex")):
            written = figure(find(benchmarks, theirs + "_Writes"), metric)
            states.append((" [after writes]", ours + "_Writes", written))
        for suffix, name, b in states:
            a = figure(find(benchmarks, name), metric)
            if metric in LOWER_IS_BETTER:
                ratio = f"{b / a:.2f}x" if a and b else "n/a"
            else:
                ratio = f"{a / b:.2f}x" if a and b else "n/a"
            rows.append((workload + suffix, unit, fmt(a), peer, fmt(b), ratio))
    context = next((v for k, v in cache.items() if k.endswith("#context")), {})
    print(f"Machine: {platform.node() or 'unknown'}, {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz, {platform.system()} {platform.release()}; "
          f"run {context.get('date', '?')}")
    print()
    print("| Workload | Unit | vorlakdb | Peer | Peer figure | Ratio |")
    print("|---|---|---:|---|---:|---:|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
