"""The alert rules and the Grafana dashboard of deploy/kubernetes/monitoring:
the rules pass promtool check rules and the cases of alerts_test.yml; every
query of the dashboard parses (each one as a recording rule through promtool
check rules); and every metric either names is one the gateway exports, as
docs/operations.md lists them.
Usage: check-monitoring.py SOURCE_DIR WORK_DIR"""
import json
import os
import re
import shutil
import subprocess
import sys

import yaml

SRC, WORK = sys.argv[1:3]
MONITORING = os.path.join(SRC, "deploy", "kubernetes", "monitoring")
RULES = os.path.join(MONITORING, "quenfall-gateway-alerts.yml")
DASHBOARD = os.path.join(MONITORING, "quenfall-gateway-dashboard.json")
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
# Grafana's variables, as a query with them chosen.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$instance": ".*"}

faults = []


def promtool(*args):
    r = subprocess.run([PROMTOOL, *args], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def write_yaml(name, data):
    path = os.path.join(WORK, name)
    with open(path, "w") as f:
        yaml.safe_dump(data, f, sort_keys=False)
    return path


def exported_metrics():
    """The metric names of docs/operations.md's table; `_x` after a full
    name in the same cell is short for quenfall_gateway_x."""
    with open(os.path.join(SRC, "docs", "operations.md")) as f:
        rows = [line.split("|")[1] for line in f if line.startswith("| `")]
    names = set()
    for cell in rows:
        for name in re.findall(r"`([a-z_]+)(?:\{[^}]*\})?`", cell):
            names.add("quenfall_gateway" + name if name.startswith("_") else name)
    return names


def metrics_of(expr):
    found = set()
    for name in re.findall(r"\b((?:quenfall_gateway|process)_[a-z_]+)\b", expr):
        found.add(re.sub(r"_(bucket|sum|count)$", "", name) if name.endswith(("_bucket", "_sum", "_count"))
                  and not name.endswith("_total") else name)
    return found


def check_names(where, exprs, known):
    for expr in exprs:
        for name in sorted(metrics_of(expr) - known):
            faults.append("%s: %s is no metric of the gateway (in %s)" % (where, name, expr))


def dashboard_exprs():
    with open(DASHBOARD) as f:
        dash = json.load(f)
    out = []

    def walk(panels):
        for p in panels:
            for t in p.get("targets", []):
                out.append((p["title"], t["expr"]))
            walk(p.get("panels", []))
    walk(dash["panels"])
    return out


def with_variables(expr):
    for var, value in GRAFANA_VARIABLES.items():
        expr = expr.replace("${%s}" % var[1:], value).replace(var, value)
    if "$" in expr:
        faults.append("dashboard: a variable that is not set here in %s" % expr)
    return expr


def as_recording_rules(exprs):
    """The expressions as a rules file that promtool check rules parses."""
    return {"groups": [{"name": "dashboard", "rules": [
        {"record": "dashboard:query_%d" % i, "expr": e} for i, e in enumerate(exprs)]}]}


def main():
    os.makedirs(WORK, exist_ok=True)
    known = exported_metrics()
    if not {"quenfall_gateway_ready", "quenfall_gateway_messages_sent_total", "process_open_fds"} <= known:
        faults.append("docs/operations.md: its metric table was not read (%d names)" % len(known))

    rc, out = promtool("check", "rules", RULES)
    if rc:
        faults.append("promtool check rules:\n" + out)
    with open(RULES) as f:
        rules = yaml.safe_load(f)
    check_names("alerts", [r["expr"] for g in rules["groups"] for r in g["rules"]], known)

    # The cases compare summaries; the descriptions are prose.
    for g in rules["groups"]:
        for r in g["rules"]:
            r.get("annotations", {}).pop("description", None)
    with open(os.path.join(SRC, "tests", "monitoring", "alerts_test.yml")) as f:
        cases = yaml.safe_load(f)
    write_yaml("alerts.yml", rules)
    cases["rule_files"] = ["alerts.yml"]  # beside the cases
    rc, out = promtool("test", "rules", write_yaml("alerts_test.yml", cases))
    if rc:
        faults.append("promtool test rules:\n" + out)
    tested = {t["alertname"] for case in cases["tests"] for t in case["alert_rule_test"]}
    for r in (r for g in rules["groups"] for r in g["rules"]):
        if r["alert"] not in tested:
            faults.append("alerts_test.yml: no case for %s" % r["alert"])

    panels = dashboard_exprs()
    exprs = [with_variables(e) for _, e in panels]
    check_names("dashboard", exprs, known)
    rc, out = promtool("check", "rules", write_yaml("dashboard-queries.yml", as_recording_rules(exprs)))
    if rc:
        faults.append("a dashboard query does not parse:\n" + out)
    # The same way of checking refuses a query that does not parse.
    rc, _ = promtool("check", "rules", write_yaml("broken-query.yml", as_recording_rules(["sum(rate(x[5m])"])))
    if rc == 0:
        faults.append("promtool check rules passed a query that does not parse")

    for f in faults:
        print("FAIL:", f)
    if faults:
        return 1
    print("monitoring ok: %d alert rules with their cases, %d dashboard queries over %d metrics" %
          (sum(len(g["rules"]) for g in rules["groups"]), len(exprs), len(set().union(*map(metrics_of, exprs)))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
