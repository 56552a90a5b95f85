#!/usr/bin/env python3
"""Turns the records of bench/run.sh into the result table (Markdown).

  report.py --records FILE --meta FILE [--micro FILE] --out FILE

Writes the table to --out and prints it. Exits 1, after writing, when a run
went wrong: wrk saw errors, the DMS stand-in answered something but 200, the
number of DMS exchanges does not match the requests served (fewer means
that something cached, more that requests were repeated), or a run with the
DMS on https reached the DMS without TLS.

Records of runs with the DMS on https carry dms=https; those without the
field are runs with the DMS on plain HTTP.
"""

import argparse
import json
import statistics
import sys

MB = 1024.0


def parse_records(path):
    records = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            record = {"kind": words[0]}
            for word in words[1:]:
                key, _, value = word.partition("=")
                try:
                    record[key] = float(value) if "." in value else int(value)
                except ValueError:
                    record[key] = value
            records.append(record)
    return records


def parse_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    return meta


def rps(r):
    return r["requests"] / (r["duration_us"] / 1e6) if r["duration_us"] else 0.0


def cpu_us_per_request(r, ticks):
    return r["cpu_ticks"] * 1e6 / ticks / r["requests"] if r["requests"] else float("nan")


def per_request(r, key):
    """A perf count per served request, or None where perf did not count."""
    return r[key] / r["requests"] if key in r and r["requests"] else None


def count_text(value):
    return "—" if value is None else f"{value:.2f}"


def ratio(a, b):
    return f"{a / b:.2f}×" if b else "—"


def ms(us):
    return f"{us / 1000:.2f}"


def dms_of(r):
    """The DMS stand-in's protocol behind a run: "http" or "https"."""
    return r.get("dms", "http")


def size_text(size):
    return size.upper().replace("K", " KB")


def run_problems(r, exchanges):
    """What went wrong in one load run, as texts."""
    problems = []
    label = f"{r['kind']} {r.get('size', '')} {r['proxy']} c={r['conns']}".replace("  ", " ")
    if dms_of(r) != "http":
        label += f" dms={dms_of(r)}"
    errors = {k[4:]: r[k] for k in r if k.startswith("err_") and r[k]}
    if errors:
        problems.append(f"{label}: wrk errors {errors}")
    if r["requests"] == 0:
        problems.append(f"{label}: no request served")
    if r["up_bad"]:
        problems.append(f"{label}: {r['up_bad']} DMS answers other than 200")
    if r.get("up_plain"):
        problems.append(f"{label}: {r['up_plain']} DMS requests without TLS")
    for key in exchanges:
        # Requests still in flight when wrk stopped reach the DMS without
        # being counted by wrk: at most one per connection.
        if not r["requests"] <= r[key] <= r["requests"] + r["conns"]:
            problems.append(f"{label}: {r[key]} DMS requests ({key}) for {r['requests']} requests")
    return problems


def pair_cells(size, conns, v, n, ticks):
    """The cells of one /thumb run of the viewer (v) beside nginx (n), up to
    the calls per request, as the start of a table row."""
    cv, cn = cpu_us_per_request(v, ticks), cpu_us_per_request(n, ticks)
    return (
        f"| {size_text(size)} | {conns} | {rps(v):.0f} | {rps(n):.0f} | "
        f"{ratio(rps(v), rps(n))} | {ms(v['p99_us'])} | {ms(n['p99_us'])} | "
        f"{ratio(v['p99_us'], n['p99_us'])} | {cv:.1f} | {cn:.1f} | {ratio(cv, cn)} | "
        f"{count_text(per_request(v, 'switches'))} | {count_text(per_request(n, 'switches'))} | "
        f"{count_text(per_request(v, 'syscalls'))} | {count_text(per_request(n, 'syscalls'))} |")


def thumb_section(records, ticks, dms):
    """The /thumb table of the runs with the DMS on dms ("http" or "https")."""
    tls = dms == "https"
    if tls:
        lines = [
            "## /thumb with the DMS on https: viewer beside nginx as reverse proxy",
            "",
            "The runs of the first /thumb table once more, with the DMS stand-in answering",
            "over TLS: a second viewer with `-proto=https -insecure`, nginx with",
            "`proxy_pass https://` and `proxy_ssl_session_reuse on`. Same columns, and full",
            "TLS handshakes: the new DMS connections that did not resume a TLS session (the",
            "DMS stand-in's `$ssl_session_reused` on each connection's first request).",
            "",
        ]
    else:
        lines = [
            "## /thumb: viewer beside nginx as reverse proxy",
            "",
            "CPU per request is utime + stime of the viewer process, and of the nginx",
            "master and worker, over the load run, divided by the requests served.",
            "DMS/req: DMS thumbnail requests per served request (1.00 = one DMS exchange",
            "each, nothing cached). New DMS conns: connections the DMS stand-in accepted",
            "during the run. Switches and calls: context switches and system calls per",
            "request, counted by `perf stat` over every thread of the viewer, and of the",
            "nginx master and worker (— where perf could not count).",
            "",
        ]
    lines += [
        "| image | conns | req/s viewer | req/s nginx | ratio | p99 ms viewer | p99 ms nginx | ratio "
        "| CPU µs/req viewer | CPU µs/req nginx | ratio | switches/req viewer "
        "| switches/req nginx | calls/req viewer | calls/req nginx | DMS/req viewer "
        "| DMS/req nginx | new DMS conns viewer | new DMS conns nginx |" +
        (" full TLS handshakes viewer | full TLS handshakes nginx |" if tls else ""),
        "|---|" + "--:|" * (20 if tls else 18),
    ]
    pairs = {}
    for r in records:
        if r["kind"] == "thumb" and dms_of(r) == dms:
            pairs.setdefault((r["size"], r["conns"]), {})[r["proxy"]] = r
    for (size, conns), pair in pairs.items():
        v, n = pair.get("viewer"), pair.get("nginx")
        if not v or not n:
            continue
        lines.append(
            pair_cells(size, conns, v, n, ticks) +
            f" {v['up_thumb'] / v['requests']:.3f} | {n['up_thumb'] / n['requests']:.3f} | "
            f"{v['up_conns']} | {n['up_conns']} |" +
            (f" {v['up_full']} | {n['up_full']} |" if tls else ""))
    if tls and not pairs:
        return [], pairs
    return lines, pairs


def one_loop_section(records, ticks, dms):
    """The /thumb runs of the viewer limited to one CPU beside nginx's one worker,
    with the DMS on dms ("http" or "https")."""
    pairs = {}
    for r in records:
        if r["kind"] == "thumb-one-loop" and dms_of(r) == dms:
            pairs.setdefault((r["size"], r["conns"]), {})[r["proxy"]] = r
    rows = []
    for (size, conns), pair in pairs.items():
        v, n = pair.get("viewer"), pair.get("nginx")
        if v and n:
            rows.append(pair_cells(size, conns, v, n, ticks))
    if not rows:
        return []
    on = " with the DMS on https" if dms == "https" else ""
    return [
        f"## /thumb at equal parallelism{on}: the viewer on one CPU beside nginx's one worker",
        "",
        "The viewer runs one event loop per CPU it may use; the nginx above runs one",
        "worker. Here a second viewer is started under `taskset` on one CPU, so it",
        "runs one loop, and nginx is measured again right after it. Same columns as",
        "above.",
        "",
        "| image | conns | req/s viewer | req/s nginx | ratio | p99 ms viewer | p99 ms nginx | ratio "
        "| CPU µs/req viewer | CPU µs/req nginx | ratio | switches/req viewer "
        "| switches/req nginx | calls/req viewer | calls/req nginx |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ] + rows


def page_section(records, ticks, dms):
    """The viewer page table of the runs with the DMS on dms ("http" or "https")."""
    tls = dms == "https"
    lines = [
        "## Viewer page `/?Erp+BelegNr=RE300` (search, 300 KB first page inline)" +
        (" with the DMS on https" if tls else ""),
        "",
        "No peer: nginx does not render pages.",
    ] + ([
        "Full TLS handshakes as in the /thumb table with the DMS on https.",
    ] if tls else []) + [
        "",
        "| conns | pages/s | p50 ms | p99 ms | CPU ms/page | DMS searches/page | DMS thumbnails/page "
        "| DMS logins | new DMS conns |" + (" full TLS handshakes |" if tls else ""),
        "|--:|" + "--:|" * (9 if tls else 8),
    ]
    pages = [r for r in records if r["kind"] == "page" and dms_of(r) == dms]
    for r in pages:
        lines.append(
            f"| {r['conns']} | {rps(r):.0f} | {ms(r['p50_us'])} | {ms(r['p99_us'])} | "
            f"{cpu_us_per_request(r, ticks) / 1000:.3f} | {r['up_search'] / r['requests']:.3f} | "
            f"{r['up_thumb'] / r['requests']:.3f} | {r['up_login']} | {r['up_conns']} |" +
            (f" {r['up_full']} |" if tls else ""))
    if tls and not pages:
        return [], pages
    return lines, pages


def idle_section(records):
    lines = [
        "## Idle keep-alive connections",
        "",
        "Each idle connection has served one /thumb (20 KB) and stays open. RSS: VmRSS",
        "(nginx: master + worker); extra: above the RSS right after start. Latency:",
        "one client asking /thumb (20 KB) one request after another on a new",
        "connection while the idle ones are open; × without: against the same",
        "server with no idle connection open.",
        "",
        "| idle conns | RSS MB viewer | RSS MB nginx | extra MB viewer | extra MB nginx "
        "| p50 ms viewer | p50 ms nginx | ratio | p99 ms viewer | p99 ms nginx "
        "| p50 × without viewer | p50 × without nginx |",
        "|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    idle = {}
    for r in records:
        if r["kind"] == "idle":
            idle.setdefault(r["proxy"], []).append(r)
    viewer, nginx = idle.get("viewer", []), idle.get("nginx", [])
    for v, n in zip(viewer, nginx):
        extra_v = (v["rss_kb"] - viewer[0]["rss_kb"]) / MB
        extra_n = (n["rss_kb"] - nginx[0]["rss_kb"]) / MB
        lines.append(
            f"| {v['open']} | {v['rss_kb'] / MB:.1f} | {n['rss_kb'] / MB:.1f} | {extra_v:.1f} | "
            f"{extra_n:.1f} | {ms(v['p50_us'])} | {ms(n['p50_us'])} | "
            f"{ratio(v['p50_us'], n['p50_us'])} | {ms(v['p99_us'])} | {ms(n['p99_us'])} | "
            f"{ratio(v['p50_us'], viewer[0]['p50_us'])} | "
            f"{ratio(n['p50_us'], nginx[0]['p50_us'])} |")
    return lines, idle


def start_section(records):
    starts = {}
    for r in records:
        if r["kind"] == "start":
            starts.setdefault(r["proxy"], []).append(r["ms"])
    lines = [
        "## Start-up: exec to the first served /thumb",
        "",
        "The viewer's first /thumb includes its DMS login; nginx's opens its first",
        "DMS connection. Median of the runs; every run in the last column.",
        "",
        "| server | median ms | runs |",
        "|---|--:|---|",
    ]
    for proxy, values in starts.items():
        lines.append(f"| {proxy} | {statistics.median(values):.1f} | "
                     f"{', '.join(f'{v:.1f}' for v in values)} |")
    medians = {p: statistics.median(v) for p, v in starts.items()}
    if "viewer" in medians and "nginx" in medians:
        lines += ["", f"Viewer : nginx = {ratio(medians['viewer'], medians['nginx'])}"]
    return lines, medians


def duration_text(value, unit):
    ns = value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


def micro_section(path):
    with open(path) as f:
        data = json.load(f)
    benchmarks = [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    lines = [
        "## Micro-benchmarks (Google Benchmark)",
        "",
        "Times are CPU time of the benchmark thread, except for BM_Search (wall-clock:",
        "the work spans the client's event loop and the substitute DMS on loopback).",
        "BM_DecodeSearchAnswer: JSON reader and decoding of a 1,000-hit answer;",
        "BM_DecodeDocuments: the decoding of the hits alone; BM_Search: a whole search",
        "(POST, read, parse, decode) with 1 and with 1,000 hits. Rates in items are hits.",
        "",
        "| benchmark | time per operation | throughput |",
        "|---|--:|--:|",
    ]
    throughput = {}
    for b in benchmarks:
        # Google Benchmark's rates follow the CPU time unless the benchmark
        # asked for wall-clock time (work on other threads); so do the times.
        seconds = "real_time" if b["name"].endswith("/real_time") else "cpu_time"
        per_op = duration_text(b[seconds], b["time_unit"])
        rate = ""
        if "bytes_per_second" in b:
            rate = f"{b['bytes_per_second'] / 1e9:.2f} GB/s"
            throughput[b["name"]] = b["bytes_per_second"] / 1e9
        elif "items_per_second" in b:
            rate = f"{b['items_per_second'] / 1e6:.3g} M items/s"
        lines.append(f"| {b['name']} | {per_op} | {rate} |")
    base64 = next((v for k, v in throughput.items() if k.startswith("BM_Base64")), None)
    memcpy = next((v for k, v in throughput.items() if k.startswith("BM_Memcpy")), None)
    if base64 and memcpy:
        lines += ["", f"base64 of 300 KB: {base64:.2f} GB/s of input, {ratio(base64, memcpy)} "
                      f"memcpy of the same bytes ({memcpy:.2f} GB/s)."]
    return lines, base64


def verdict(ok):
    return "met" if ok else "**missed**"


def complete_pairs(pairs):
    """(size, conns, viewer record, nginx record) of the /thumb runs that have
    both, 20 KB first, then by connections."""
    for (size, conns), pair in sorted(pairs.items(), key=lambda kv: (kv[0][0] != "20k", kv[0][1])):
        if "viewer" in pair and "nginx" in pair:
            yield size, conns, pair["viewer"], pair["nginx"]


def page_targets(pages, name, limit_ms):
    """A target line per page run: at most limit_ms of CPU per page."""
    lines = []
    for r in pages:
        cpu_ms = r["cpu_per_req"] / 1000
        lines.append(f"| {name}, {r['conns']} conns: ≤ {limit_ms:g} ms CPU per page | "
                     f"{cpu_ms:.3f} ms | {verdict(cpu_ms <= limit_ms)} |")
    return lines


def https_targets(pairs, pages):
    """The targets of the runs with the DMS on https: TLS towards the DMS may
    cost the viewer a tenth more CPU than nginx, no more system calls."""
    lines = []
    for size, conns, v, n in complete_pairs(pairs):
        if conns not in (16, 64):
            continue
        cv, cn = v["cpu_per_req"], n["cpu_per_req"]
        name = f"/thumb https {size_text(size)}, {conns} conns"
        lines.append(f"| {name}: CPU/req viewer ≤ 1.1× nginx | {cv:.1f} vs {cn:.1f} µs "
                     f"({ratio(cv, cn)}) | {verdict(cv <= 1.1 * cn)} |")
        sv, sn = per_request(v, "syscalls"), per_request(n, "syscalls")
        if sv is not None and sn is not None:
            lines.append(f"| {name}: system calls/req viewer ≤ nginx's | {sv:.2f} vs {sn:.2f} | "
                         f"{verdict(sv <= sn)} |")
    return lines + page_targets(pages, "page with 300 KB image over https", 0.35)


def targets_section(pairs, pages, https_pairs, https_pages, idle, starts, base64):
    lines = ["## Targets", "", "| target | figure | result |", "|---|---|---|"]
    for size, conns, v, n in complete_pairs(pairs):
        cv, cn = v["cpu_per_req"], n["cpu_per_req"]
        name = f"/thumb {size_text(size)}, {conns} conns"
        lines.append(f"| {name}: CPU/req viewer ≤ nginx | {cv:.1f} vs {cn:.1f} µs "
                     f"({ratio(cv, cn)}) | {verdict(cv <= cn)} |")
        if conns in (16, 64):
            lines.append(f"| {name}: req/s ≥ 1.0× nginx | {ratio(rps(v), rps(n))} | "
                         f"{verdict(rps(v) >= rps(n))} |")
            lines.append(f"| {name}: p99 ≤ 1.0× nginx | {ratio(v['p99_us'], n['p99_us'])} | "
                         f"{verdict(v['p99_us'] <= n['p99_us'])} |")
        if conns == 64:
            sv, sn = per_request(v, "switches"), per_request(n, "switches")
            if sv is not None and sn is not None:
                lines.append(f"| {name}: context switches/req ≤ nginx | {sv:.2f} vs {sn:.2f} | "
                             f"{verdict(sv <= sn)} |")
            calls = per_request(v, "syscalls")
            if calls is not None:
                lines.append(f"| {name}: system calls/req ≤ 7 | {calls:.2f} | "
                             f"{verdict(calls <= 7)} |")
        if conns == 256:
            lines.append(f"| {name}: no new DMS connections once warm | {v['up_conns']} "
                         f"(nginx {n['up_conns']}) | {verdict(v['up_conns'] == 0)} |")
    lines += page_targets(pages, "page with 300 KB image", 0.25)
    lines += https_targets(https_pairs, https_pages)
    steps = idle.get("viewer", [])
    if len(steps) > 1:
        base, top = steps[0], steps[-1]
        extra = (top["rss_kb"] - base["rss_kb"]) / MB
        lines.append(f"| {top['open']} idle conns: extra RSS ≤ 20 MB | {extra:.1f} MB | "
                     f"{verdict(extra <= 20)} |")
        # "Unchanged" within what repeated probes of one server swing.
        lines.append(f"| {top['open']} idle conns: latency unchanged (p50 ≤ 1.25× without) | p50 "
                     f"{ratio(top['p50_us'], base['p50_us'])} | "
                     f"{verdict(top['p50_us'] <= 1.25 * base['p50_us'])} |")
    if "viewer" in starts:
        lines.append(f"| start to the first served request < 50 ms | {starts['viewer']:.1f} ms | "
                     f"{verdict(starts['viewer'] < 50)} |")
    if base64 is not None:
        lines.append(f"| base64 ≥ 1.5 GB/s | {base64:.2f} GB/s | {verdict(base64 >= 1.5)} |")
    return lines


def header(meta):
    smoke = meta.get("smoke") == "1"
    title = "# Benchmark results" + (" (smoke run: figures not meaningful)" if smoke else "")
    return [
        title,
        "",
        f"- Command: `{meta['command']}`",
        f"- Date: {meta['date']}",
        f"- Machine: nproc {meta['nproc']}, {meta['cpu']}, Linux {meta['kernel']}",
        f"- Versions: tarvik-viewer {meta['viewer']}, {meta['compiler']}, nginx {meta['nginx']}, "
        f"wrk {meta['wrk']}, curl {meta['curl']}, OpenSSL {meta['openssl']}",
        f"- Setup: everything on loopback on this one machine. DMS stand-in: nginx with "
        f"`worker_processes 1`, fixed JSON answers and page image files (20 KB, 300 KB). "
        f"Anchor: nginx as reverse proxy with `worker_processes 1`, an upstream keep-alive pool "
        f"(HTTP/1.1, `keepalive 64`), no cache, no access log. Viewer: default settings. "
        f"Load: wrk with 2 threads (1 for one connection), {meta['warmup']} s warm-up, then "
        f"{meta['duration']} s measured per run; viewer and nginx in turn per scenario. CPU from "
        f"/proc/PID/stat in ticks of 1/{meta['ticks']} s. Descriptor limit {meta['nofile']}. "
        f"DMS on https: the same stand-in also answers on a TLS port of its own (TLSv1.2 and "
        f"TLSv1.3, a self-signed EC P-256 certificate made for the run, session tickets on); "
        f"nginx proxies to it through a second keep-alive pool of the same size with "
        f"`proxy_ssl_protocols TLSv1.2 TLSv1.3`, `proxy_ssl_session_reuse on` and "
        f"`proxy_ssl_verify off`, and a second viewer runs with `-proto=https -insecure`.",
        "- Absolute figures swing between runs on shared machines; compare the ratios.",
        "",
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", required=True)
    parser.add_argument("--meta", required=True)
    parser.add_argument("--micro")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    meta = parse_meta(args.meta)
    ticks = int(meta["ticks"])
    records = parse_records(args.records)
    problems = []
    for r in records:
        if r["kind"] in ("thumb", "thumb-one-loop"):
            problems += run_problems(r, ["up_thumb"])
        elif r["kind"] == "page":
            problems += run_problems(r, ["up_search", "up_thumb"])
        if r["kind"] in ("thumb", "thumb-one-loop", "page"):
            r["cpu_per_req"] = cpu_us_per_request(r, ticks)
        if r["kind"] == "idle":
            errors = {k: r[k] for k in r if k.startswith("err_") and r[k]}
            if errors or not r["requests"]:
                problems.append(f"idle {r['proxy']} {r['open']}: latency probe failed {errors}")

    out = header(meta)
    thumb_lines, pairs = thumb_section(records, ticks, "http")
    https_thumb_lines, https_pairs = thumb_section(records, ticks, "https")
    one_loop_lines = one_loop_section(records, ticks, "http")
    https_one_loop_lines = one_loop_section(records, ticks, "https")
    page_lines, pages = page_section(records, ticks, "http")
    https_page_lines, https_pages = page_section(records, ticks, "https")
    idle_lines, idle = idle_section(records)
    start_lines, starts = start_section(records)
    micro_lines, base64 = micro_section(args.micro) if args.micro else ([], None)
    out += targets_section(pairs, pages, https_pairs, https_pages, idle, starts, base64) + [""]
    for section in (thumb_lines, one_loop_lines, page_lines, https_thumb_lines,
                    https_one_loop_lines, https_page_lines, idle_lines, start_lines, micro_lines):
        if section:
            out += section + [""]
    if problems:
        out += ["## Problems", ""] + [f"- {p}" for p in problems] + [""]
    text = "\n".join(out)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    for p in problems:
        print(f"report: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
