"""Run by gdb's own Python (gdb -batch -x gdb_stack.py EXECUTABLE CORE), not
by the tests: prints the C stack of the core's crashed thread as one line,
"STACK " and a JSON list of [object file, offset in it, function or None],
innermost frame first. The offset is the frame's address less the start of
its mapping plus the mapping's file offset, so the same instruction has the
same (file, offset) in every process, whatever the address layout; stripped
binaries give no function names, but still offsets."""

import json

import gdb  # noqa: I900 - provided by gdb

mappings = []
for line in gdb.execute("info proc mappings", to_string=True).splitlines():
    parts = line.split()
    if len(parts) >= 5 and parts[0].startswith("0x"):
        try:
            start, end, _size, offset = (int(p, 16) for p in parts[:4])
        except ValueError:
            continue
        mappings.append((start, end, offset, parts[-1]))

frames = []
frame = gdb.newest_frame()
while frame is not None and len(frames) < 80:
    pc = frame.pc()
    place = [None, None]
    for start, end, offset, path in mappings:
        if start <= pc < end:
            place = [path, pc - start + offset]
            break
    frames.append(place + [frame.name()])
    try:
        frame = frame.older()
    except gdb.error:
        break
print("STACK " + json.dumps(frames))
