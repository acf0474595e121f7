# Sourced by scripts that run python3 with a built library: python_preload LIBRARY sets the array
# preload to the command prefix the library needs ("${preload[@]}" python3 ...).
# A library built with AddressSanitizer loads only behind its runtime, and that runtime's
# exception interceptor needs the C++ runtime loaded before the library; the interpreter's own
# leaks are no finding of the library's.
python_preload() {
    preload=()
    local asan cxxrt
    if asan="$(ldd "$1" | awk '/libasan/ { print $3; exit }')" && [[ -n "$asan" ]]; then
        cxxrt="$(ldd "$1" | awk '/libstdc\+\+/ { print $3; exit }')"
        preload=(env "LD_PRELOAD=$asan${cxxrt:+:$cxxrt}${LD_PRELOAD:+:$LD_PRELOAD}"
            "ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0")
    fi
}
