#!/usr/bin/env bash
# Two builds of the program against each other on randomly damaged
# checkpoints: every damaged file must give both the same standard output,
# standard error and exit status from `sample --model FILE --tokens 3 --seed 1`
# (a load error word for word, or the same generated text from the same
# weights). The damage: bytes changed, removed or put in (brackets, quotes,
# digits, signs, blanks, bytes that are not UTF-8), numbers replaced by null or
# by values out of range, members repeated or renamed, the file cut short. The
# default checkpoint is a small one made with A (toy corpus, one step).
# Usage: bench/checkpoint_damage_ab.sh <quorridge A> <quorridge B> [files] [seed] [checkpoint]
set -euo pipefail
usage="usage: bench/checkpoint_damage_ab.sh <quorridge A> <quorridge B> [files] [seed] [checkpoint]"
a=$(realpath "${1:?$usage}")
b=$(realpath "${2:?$usage}")
count=${3:-450}
seed=${4:-1}
ck=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_COLOR=1
if [ -z "$ck" ]; then
  (cd "$work" && "$a" train --data toy --d-model 16 --layers 2 --steps 1 --no-gpu --out "$work/ck.json" \
    > /dev/null 2>&1)
  ck=$work/ck.json
fi
mkdir -p "$work/damaged"
/usr/bin/python3 - "$ck" "$work/damaged" "$count" "$seed" <<'PY'
import random, re, sys
src, out, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
text = open(src, 'rb').read()
rng = random.Random(seed)
numbers = [m.span() for m in re.finditer(rb'-?\d+(\.\d+)?([eE][-+]?\d+)?', text)]
keys = [m.span() for m in re.finditer(rb'"[a-z_0-9]+":', text)]
pieces = [b'[', b']', b'{', b'}', b'"', b',', b':', b' ', b'\n', b'-', b'.', b'e', b'0', b'7', b'\\', b'\xff',
          b'\x00', b'null', b'1e400', b'1e-400', b'"x"', b'[]', b'{}']
def damage(t):
    kind = rng.randrange(9)
    at = rng.randrange(len(t))
    if kind == 0:  # one byte changed
        return t[:at] + bytes([rng.randrange(256)]) + t[at + 1:]
    if kind == 1:  # one byte removed
        return t[:at] + t[at + 1:]
    if kind == 2:  # something put in
        return t[:at] + rng.choice(pieces) + t[at:]
    if kind == 3:  # cut short
        return t[:at]
    if kind == 4:  # a number replaced
        s, e = rng.choice(numbers)
        return t[:s] + rng.choice([b'null', b'1e400', b'-1e-400', b'"1"', b'1.', b'01', b'1 2', b'', b'[1]']) + t[e:]
    if kind == 5:  # a member repeated
        s, e = rng.choice(keys)
        return t[:s] + t[s:e] + b'0,' + t[s:]
    if kind == 6:  # a member renamed
        s, e = rng.choice(keys)
        return t[:s + 1] + b'zz' + t[s + 1:]
    if kind == 7:  # a stretch removed
        return t[:at] + t[at + rng.randrange(1, 200):]
    return t[:at] + t[at:at + rng.randrange(1, 50)] + t[at:]  # a stretch doubled
for i in range(count):
    t = text
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        t = damage(t)
    open(f'{out}/{i:04d}.json', 'wb').write(t)
PY

differ=0
loaded=0
for f in "$work"/damaged/*.json; do
  for side in a b; do
    prog=$a
    [ "$side" = b ] && prog=$b
    set +e
    (cd "$work" && "$prog" sample --model "$f" --tokens 3 --seed 1 > "$work/$side.out" 2> "$work/$side.err")
    echo $? > "$work/$side.status"
    set -e
  done
  if ! cmp -s "$work/a.out" "$work/b.out" || ! cmp -s "$work/a.err" "$work/b.err" || \
     ! cmp -s "$work/a.status" "$work/b.status"; then
    differ=$((differ + 1))
    echo "differs: $(basename "$f")"
    diff "$work/a.err" "$work/b.err" | head -4 || true
  fi
  [ "$(cat "$work/b.status")" = 0 ] && loaded=$((loaded + 1))
done
echo "$count damaged checkpoints: $differ differ between A and B ($loaded load with B)"
[ "$differ" = 0 ]
