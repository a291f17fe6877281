#!/usr/bin/env bash
# k718-machine firmware: the eight files appear with the versions asked for, a second run
# replaces them, and a malformed version is refused before anything is written.
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "machine_firmware_test: $*" >&2
  exit 1
}

"$tool" firmware "$work/out" --dsp-version 1.20 --fpga-version 5 >"$work/list" || fail "run failed"
for name in K718update.bin K718image.bin K742update.bin K742image.bin K806update.bin \
  K806image.bin K718fpga.pof K806fpga.pof; do
  [[ -s "$work/out/$name" ]] || fail "$name missing"
  grep -q "/$name\$" "$work/list" || fail "$name not listed"
done
[[ $(wc -l <"$work/list") -eq 8 ]] || fail "more than eight files listed"
# The application's version record: the marker, then 0x01 0x14 (1.20).
od -An -tx1 -v "$work/out/K718update.bin" | tr -d '\n' | grep -q "07 5b cd 15 3a de 68 b1 01 14" ||
  fail "K718update.bin does not carry version 1.20"
# The FPGA version record at image offset 0x7FE00: 'F' 'V' 5 ~5. The image starts after the
# 12-byte header, the leading packet (6 + 16 bytes), the image packet's header and 12 bytes.
offset=$((12 + 6 + 16 + 6 + 12 + 0x7FE00))
record=$(od -An -tx1 -j "$offset" -N 4 "$work/out/K718fpga.pof" | tr -d ' \n')
[[ $record == 465605fa ]] || fail "K718fpga.pof version record is $record"

size=$(stat -c %s "$work/out/K806fpga.pof")
"$tool" firmware "$work/out" >/dev/null || fail "second run failed"
[[ $(stat -c %s "$work/out/K806fpga.pof") -eq $size ]] || fail "a second run changed the size"
od -An -tx1 -v "$work/out/K718update.bin" | tr -d '\n' | grep -q "07 5b cd 15 3a de 68 b1 01 06" ||
  fail "the default version is not 1.06"

for bad in 1.6 1.060 x.06 256.00; do
  if "$tool" firmware "$work/bad" --dsp-version "$bad" 2>/dev/null; then
    fail "--dsp-version $bad accepted"
  fi
done
"$tool" firmware "$work/bad" --fpga-version 256 2>/dev/null && fail "--fpga-version 256 accepted"
[[ ! -e "$work/bad" ]] || fail "a refused run wrote files"
echo "machine_firmware_test: ok"
