#!/bin/sh
# Fails unless the DLL's export table holds exactly the three entry points, by name, at
# ordinals 1, 2 and 3 in that order. Usage: check_pe_exports.sh OBJDUMP DLL
#
# objdump -p prints the name table as "[index] name", where the index is the entry's slot in
# the export address table: its ordinal less the ordinal base.
set -eu
objdump=$1
dll=$2

expected='1 MF_484924C6_2C5D_486a_8B89_4C98D6B53511
2 MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45
3 MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC'

table=$("$objdump" -p "$dll")
base=$(printf '%s\n' "$table" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9][0-9]*\).*/\1/p' | head -n 1)
slots=$(printf '%s\n' "$table" | awk '/^\tExport Address Table/ { print $NF; exit }')
actual=$(printf '%s\n' "$table" | awk -v base="${base:-0}" '
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[[:space:]]*$/ { exit }
  names { gsub(/[][]/, " "); print $1 + base, $2 }' | sort -n)

if [ -z "$base" ] || [ "$actual" != "$expected" ] || [ "$((0x$slots))" -ne 3 ]; then
  echo "$dll: the export table is not exactly the three entry points at ordinals 1, 2, 3" >&2
  echo "ordinal base: ${base:-none}; address table slots: 0x${slots:-none}; named exports:" >&2
  printf '%s\n' "$actual" >&2
  exit 1
fi
echo "$dll: exactly the three entry points at ordinals 1, 2, 3"
