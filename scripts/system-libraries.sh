# Sourced by the packaging scripts: system_library NAME is true for the
# libraries every Linux desktop has (the C library and its companions, the
# C++ and GCC runtimes), which a bundle leaves to the system.
system_library() {
  case "$1" in
    linux-vdso.so.* | ld-linux-x86-64.so.* | libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | \
      librt.so.* | libresolv.so.* | libutil.so.* | libanl.so.* | libstdc++.so.* | libgcc_s.so.*) return 0 ;;
  esac
  return 1
}
