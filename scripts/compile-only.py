#!/usr/bin/env python3
"""Runs every compile command of a compile_commands.json with -fsyntax-only,
in parallel: all the compiler's checks, no objects written. Prints the
diagnostics and exits 1 when any file failed.
    compile-only.py <compile_commands.json> [jobs]"""
import json
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def syntax_only(entry):
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = [words[0], "-fsyntax-only"]
    skip = False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if word in ("-c", "-MD", "-MMD"):
            continue
        out.append(word)
    done = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], done.returncode, done.stderr


def main():
    entries = json.load(open(sys.argv[1]))
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    failed = []
    with ThreadPoolExecutor(jobs) as pool:
        for name, code, errors in pool.map(syntax_only, entries):
            if errors.strip():
                sys.stderr.write(errors)
            if code != 0:
                failed.append(name)
    print(f"compile-only: {len(entries)} files, {len(failed)} failed")
    for name in failed:
        print("  " + name)
    sys.exit(1 if failed else 0)


main()
