#!/usr/bin/env python3
"""Compiles the status map CSV files into C++ tables.

Usage: gen_status_maps.py OUT.cpp FAMILY=FILE.csv ...
Columns: chain,link,extension,text,alt,clear,blocking,flags,tray ('#' starts a comment line;
numbers are decimal or 0x hex; alt 0 = none, tray -1 = none)."""
import csv
import sys


def rows(path):
    out = []
    with open(path, newline='') as f:
        for n, rec in enumerate(csv.reader(f), 1):
            if not rec or rec[0].strip().startswith('#'):
                continue
            if len(rec) != 9:
                sys.exit(f"{path}:{n}: expected 9 columns, got {len(rec)}")
            try:
                out.append([int(v.strip(), 0) for v in rec])
            except ValueError as e:
                sys.exit(f"{path}:{n}: {e}")
    return out


def main():
    out = sys.argv[1]
    lines = ['// Generated from the status map CSV files; edit those.',
             '#include "ui/StatusMaps.h"', '', 'namespace ui {', '']
    for arg in sys.argv[2:]:
        family, path = arg.split('=', 1)
        lines.append(f'const CStatusMap kStatusMap{family}[] = {{')
        for r in rows(path):
            lines.append('    {' + ', '.join(str(v) for v in r) + '},')
        lines.append('    {-1, -1, -1, -1, -1, -1, -1, 0, -1},')
        lines.append('};')
    lines += ['', '}  // namespace ui', '']
    text = '\n'.join(lines)
    try:
        if open(out).read() == text:
            return
    except OSError:
        pass
    open(out, 'w').write(text)


main()
