#!/bin/sh
# What the plug-in library shows the dynamic linker: the seven entry points under their C
# names, the numerical library under its plain C++ names, and no host function or pointer
# named like one (they would bind to the host's functions). It must not need libdl: the loader's
# functions come from the host process.
set -u
lib="$1"
status=0
fail() { echo "FAIL: $*"; status=1; }

defined=$(nm -D --defined-only "$lib") || { echo "FAIL: cannot read $lib"; exit 1; }
for entry in getPluginName getPluginDescription getAuthor getHelpFile getPluginVersion \
    getGUIScript createPlugin; do
  echo "$defined" | grep -Eq " T $entry\$" || fail "$entry is not exported under its C name"
done

demangled=$(nm -DC "$lib")
echo "$demangled" | grep -Eq ' T vector\(long, long\)$' || fail "vector(long, long) is not exported"

hostnames=$( (nm -D "$lib"; echo "$demangled") | grep -E 'mz[A-Z]|hostfn' )
[ -z "$hostnames" ] || fail "host function names are visible to the dynamic linker:
$hostnames"

needed=$(readelf -d "$lib" | grep NEEDED)
echo "$needed" | grep -q 'libdl\.' && fail "the library needs libdl:
$needed"

[ $status -eq 0 ] && echo "plug-in exports and needs as expected"
exit $status
