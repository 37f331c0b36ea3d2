"""Reference H3 cells for the directory's H3 subset test.

Prints one line per cell: "<index hex> <valid 0|1> <resolution> <parent res> <parent hex>".
Cells are random valid cells at every resolution plus malformed ones made by
flipping bits of valid ones and by setting random 64-bit values; the parent
columns are only meaningful for valid cells ("-" otherwise).
"""
import random
import sys

import h3

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000

def emit(index):
    text = format(index, "x")
    valid = h3.is_valid_cell(text)
    if valid:
        res = h3.get_resolution(text)
        pres = rng.randint(0, res)
        print(f"{text} 1 {res} {pres} {h3.cell_to_parent(text, pres)}")
    else:
        print(f"{text} 0 - - -")

valid_cells = []
for _ in range(count):
    lat = rng.uniform(-90.0, 90.0)
    lng = rng.uniform(-180.0, 180.0)
    res = rng.randint(0, 15)
    cell = int(h3.latlng_to_cell(lat, lng, res), 16)
    valid_cells.append(cell)
    emit(cell)
# Every pentagon at a few resolutions: their deleted subsequence is the subtle rule.
for res in (1, 2, 5, 9, 15):
    for p in h3.get_pentagons(res):
        emit(int(p, 16))
        for child in h3.cell_to_children(p, min(res + 1, 15)) if res < 15 else []:
            emit(int(child, 16))
for cell in valid_cells:
    for _ in range(2):
        emit(cell ^ (1 << rng.randrange(64)))
for _ in range(count // 4):
    emit(rng.getrandbits(64))
