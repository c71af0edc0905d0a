#!/usr/bin/env python3
"""A scripted MCP server over stdio for the client's tests: what real
servers will not do on request. Every line it reads is appended to the file
named by FAKE_MCP_LOG (when set). The first argument picks a start-up
behaviour; tools/call picks per call by the tool's name:

  echo          {"text"}: answers with that text
  sleep         {"seconds", "text"}: answers after the pause
  string_id     answers with the id written as text (never matches)
  error_null    {"error": null}
  result_null   {"result": null}
  both          "result" and "error" together
  neither       no "result" and no "error"
  big_line      {"size"}: a first line of exactly `size` bytes before its
                line feed (an answer padded with spaces), then, when it was
                too long to be read, the answer again on a normal line
  deep          {"depth"}: an answer whose result nests `depth` arrays deep,
                then the answer again with the text "after the deep line"
  server_asks   sends the client a ping (id 7), a tools/list request (id
                "x") and a notification, then answers with the replies
  hold          answered only after a later "release" call, and after it
  release       see hold
  exit          exits at once without answering
  grandchild    starts `sleep 300` in our process group; answers its pid
  term_cleanup  {"marker", "ignore"}: starts a shell in our process group
                that, on SIGTERM, writes "cleaned" to `marker` after a
                short pause and exits, or with "ignore" true ignores
                SIGTERM; answers its pid
  env           answers with our environment as JSON text
"""
import json
import os
import subprocess
import sys
import time

LOG = os.environ.get("FAKE_MCP_LOG")
held = []


def log(line):
    if LOG:
        with open(LOG, "a") as f:
            f.write(line)


def write(obj_or_text):
    text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text, separators=(",", ":"))
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_message():
    while True:
        line = sys.stdin.readline()
        if not line:
            sys.exit(0)
        log(line)
        if line.strip():
            return json.loads(line)


def children():
    # Through /proc, which is the test's: a server that runs in a PID
    # namespace of its own knows its children by ids the test cannot use.
    with open("/proc/thread-self/children") as f:
        return set(f.read().split())


def start(argv):
    """Starts argv; its process id as the test sees it."""
    before = children()
    child = subprocess.Popen(argv)
    started = children() - before
    return started.pop() if len(started) == 1 else str(child.pid)


def text_result(i, text, **extra):
    r = {"content": [{"type": "text", "text": text}]}
    r.update(extra)
    return {"jsonrpc": "2.0", "id": i, "result": r}


def call(msg):
    i = msg["id"]
    name = msg["params"]["name"]
    args = msg["params"].get("arguments") or {}
    if name == "echo":
        write(text_result(i, args.get("text", "")))
    elif name == "sleep":
        time.sleep(float(args.get("seconds", 1)))
        write(text_result(i, args.get("text", "late")))
    elif name == "string_id":
        write(text_result(str(i), "never matched"))
    elif name == "error_null":
        write({"jsonrpc": "2.0", "id": i, "error": None})
    elif name == "result_null":
        write({"jsonrpc": "2.0", "id": i, "result": None})
    elif name == "both":
        write({"jsonrpc": "2.0", "id": i, "result": {}, "error": {"code": 1, "message": "both"}})
    elif name == "neither":
        write({"jsonrpc": "2.0", "id": i})
    elif name == "big_line":
        size = int(args["size"])
        answer = json.dumps(text_result(i, "big"), separators=(",", ":"))
        sys.stdout.write(answer + " " * (size - len(answer)) + "\n")
        sys.stdout.flush()
        write(text_result(i, "after the big line"))
    elif name == "deep":
        depth = int(args["depth"])
        sys.stdout.write('{"jsonrpc":"2.0","id":%d,"result":%s%s}\n' % (i, "[" * depth, "]" * depth))
        sys.stdout.flush()
        write(text_result(i, "after the deep line"))
    elif name == "server_asks":
        write({"jsonrpc": "2.0", "id": 7, "method": "ping"})
        write({"jsonrpc": "2.0", "id": "x", "method": "tools/list"})
        write({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
        replies = [read_message(), read_message()]
        write(text_result(i, json.dumps(replies, separators=(",", ":"))))
    elif name == "hold":
        held.append(i)
    elif name == "release":
        write(text_result(i, "released"))
        for h in held:
            write(text_result(h, "held"))
        held.clear()
    elif name == "exit":
        sys.exit(0)
    elif name == "grandchild":
        write(text_result(i, start(["sleep", "300"])))
    elif name == "term_cleanup":
        args = msg["params"].get("arguments", {})
        marker = args.get("marker", "/dev/null")
        if args.get("ignore"):
            trap = "trap '' TERM"
        else:
            trap = "trap 'sleep 0.3; echo cleaned > \"$0\"; exit 0' TERM"
        # Answered once the trap is set, so the release cannot come first.
        script = trap + "; : > \"$0.ready\"; while :; do sleep 0.05; done"
        child = start(["sh", "-c", script, marker])
        for _ in range(500):
            if os.path.exists(marker + ".ready"):
                break
            time.sleep(0.01)
        write(text_result(i, child))
    elif name == "env":
        write(text_result(i, json.dumps(dict(os.environ))))
    else:
        write({"jsonrpc": "2.0", "id": i, "error": {"code": -32602, "message": "unknown tool " + name}})


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "banner":
        write("Fake MCP server v1 starting")
        write("")
        write("    ")
        write("[1,2,3]")
    if mode == "exit_at_start":
        sys.exit(0)
    if mode == "stderr":
        sys.stderr.write("noise on stderr\n" * 1000)
        sys.stderr.flush()
    while True:
        msg = read_message()
        method = msg.get("method")
        if "id" not in msg:
            continue
        if method == "initialize":
            if mode == "no_initialize":
                continue
            write({"jsonrpc": "2.0", "id": msg["id"],
                   "result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                              "serverInfo": {"name": "fake", "version": "1"}}})
        elif method == "tools/list":
            write({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [{"name": "echo"}]}})
        elif method == "tools/call":
            call(msg)
        else:
            write({"jsonrpc": "2.0", "id": msg["id"], "result": {}})


main()
