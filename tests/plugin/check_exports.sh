#!/bin/sh
# Fails unless the plug-in's dynamic symbol table defines exactly the three entry points.
set -eu
lib=$1
expected='MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45
MF_484924C6_2C5D_486a_8B89_4C98D6B53511
MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC'
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "$lib exports other symbols than the three entry points:" >&2
  echo "$actual" >&2
  exit 1
fi
echo "$lib: exactly the three entry points"
