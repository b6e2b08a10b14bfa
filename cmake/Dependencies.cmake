# Every library and tool the build takes from the system, found once here and
# used by name in every package: a library is PkgConfig::<NAME> (or the
# package's own imported target), a tool is a cached path that may be empty
# when the tool is missing (the tests that need it then fail clearly).
# scripts/setup installs the Debian packages named beside each.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# libgtest-dev, libgmock-dev; libbenchmark-dev (optional: benchmarks are
# left out without it)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# nlohmann-json3-dev
find_package(nlohmann_json 3 REQUIRED)
# libsystemd-dev: the journal, the readiness notification
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# libsodium-dev: signatures, hashes, Base64, random numbers
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# liblz4-dev, zlib1g-dev: apt's package indexes, which apt may keep compressed
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# libicu-dev: grapheme clusters, case folding, regular expressions, dates
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# libplist-dev: property lists, XML and binary
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# libcairo2-dev, libpango1.0-dev: the PDF report only
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo)
# libldns-dev: DNS answers for the host-name cache
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# libbpf-dev: process attribution by socket cookie
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)
# libnetfilter-queue-dev, libnetfilter-conntrack-dev, libmnl-dev
pkg_check_modules(NFQUEUE REQUIRED IMPORTED_TARGET libnetfilter_queue libnetfilter_conntrack libmnl)

# qt6-base-dev: the desktop application and its two kits; DBus for the
# desktop notifications and systemd; Network for the local socket that keeps
# the application to one instance per user
find_package(Qt6 REQUIRED COMPONENTS Core Widgets Test DBus Network)

# Tools the build runs: clang and bpftool build the attribution program.
find_program(TERVANQUIL_CLANG clang)
# clang++ with libFuzzer builds the fuzz targets (optional: they are left out without it).
find_program(TERVANQUIL_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
find_program(TERVANQUIL_BPFTOOL bpftool PATHS /usr/sbin /sbin)
# Tools the tests run to read our files back: tshark (pcapng), poppler-utils
# (PDF), python3 (CSV and JSON).
find_program(TERVANQUIL_TSHARK tshark)
find_program(TERVANQUIL_PDFINFO pdfinfo)
find_program(TERVANQUIL_PDFTOTEXT pdftotext)
find_program(TERVANQUIL_PYTHON3 python3)
