# TervanquilNetfilter: the netfilter flow source's parts: host names from DNS
# answers (UDP and TCP), process attribution (sock_diag and a cgroup BPF
# program), the iptables chains, the packet queue, and the packet copies
# (NFLOG) and connection marks (ctnetlink) of captured flows.

add_library(TervanquilNetfilter STATIC
  src/Netfilter/AddressText.cpp
  src/Netfilter/HostNameCache.cpp
  src/Netfilter/ResolverAccount.cpp
  src/Netfilter/SubordinateUids.cpp
  src/Netfilter/NetfilterError.cpp
  src/Netfilter/SocketDiag.cpp
  src/Netfilter/SocketOwnerTracker.cpp
  src/Netfilter/ProcSocketScanner.cpp
  src/Netfilter/SocketIndex.cpp
  src/Netfilter/StartTimeCache.cpp
  src/Netfilter/ProcessAttribution.cpp
  src/Netfilter/NetfilterRules.cpp
  src/Netfilter/RuleInstaller.cpp
  src/Netfilter/RulesetWatch.cpp
  src/Netfilter/Netlink.cpp
  src/Netfilter/PacketQueue.cpp
  src/Netfilter/PacketLog.cpp
  src/Netfilter/ConnectionMarks.cpp
  src/Netfilter/TcpSequence.cpp
  src/Netfilter/CapturedFlows.cpp
  src/Netfilter/DnsOverTcp.cpp
  src/Netfilter/DnsSlots.cpp
  src/Netfilter/NameLearning.cpp
  src/Netfilter/NetfilterFlowSource.cpp
)
target_include_directories(TervanquilNetfilter PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(TervanquilNetfilter
  PUBLIC TervanquilFilterCore TervanquilCore OrvCore Threads::Threads
  PRIVATE PkgConfig::LDNS PkgConfig::LIBBPF PkgConfig::NFQUEUE PkgConfig::SODIUM)

# The BPF program is compiled with clang and embedded as a bpftool skeleton.
# Without either tool the library builds without it and attribution falls
# back to the bounded /proc scan.
if(TERVANQUIL_CLANG AND TERVANQUIL_BPFTOOL)
  set(bpf_source ${CMAKE_CURRENT_SOURCE_DIR}/bpf/socket_owner.bpf.c)
  set(bpf_object ${CMAKE_CURRENT_BINARY_DIR}/bpf/socket_owner.bpf.o)
  set(bpf_skeleton ${CMAKE_CURRENT_BINARY_DIR}/bpf/socket_owner.skel.h)
  add_custom_command(
    OUTPUT ${bpf_object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/bpf
    COMMAND ${TERVANQUIL_CLANG} -g -O2 -target bpf -Wall
            -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
            -c ${bpf_source} -o ${bpf_object}
    DEPENDS ${bpf_source}
    VERBATIM)
  add_custom_command(
    OUTPUT ${bpf_skeleton}
    COMMAND sh -c "\"${TERVANQUIL_BPFTOOL}\" gen skeleton \"${bpf_object}\" name socket_owner_bpf > \"${bpf_skeleton}.tmp\" && mv \"${bpf_skeleton}.tmp\" \"${bpf_skeleton}\""
    DEPENDS ${bpf_object}
    VERBATIM)
  add_custom_target(TervanquilNetfilterBpf DEPENDS ${bpf_skeleton})
  add_dependencies(TervanquilNetfilter TervanquilNetfilterBpf)
  target_include_directories(TervanquilNetfilter PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  target_compile_definitions(TervanquilNetfilter PRIVATE TERVANQUIL_HAVE_BPF=1)
else()
  message(STATUS "clang or bpftool missing: process attribution without the BPF program")
endif()

tervanquil_add_tests(NAME TervanquilNetfilterTests
  SOURCES
    tests/Netfilter/AddressTextTests.cpp
    tests/Netfilter/HostNameCacheTests.cpp
    tests/Netfilter/ResolverAccountTests.cpp
    tests/Netfilter/SubordinateUidsTests.cpp
    tests/Netfilter/DnsOverTcpTests.cpp
    tests/Netfilter/TcpSequenceTests.cpp
    tests/Netfilter/CapturedFlowsTests.cpp
    tests/Netfilter/ConnectionMarksTests.cpp
    tests/Netfilter/NamespaceFixture.cpp
    tests/Netfilter/ProcessAttributionTests.cpp
    tests/Netfilter/NetfilterRulesTests.cpp
    tests/Netfilter/PacketQueueTests.cpp
    tests/Netfilter/NetfilterFlowSourceTests.cpp
    tests/Netfilter/DnsSlotsTests.cpp
  LIBRARIES TervanquilNetfilter PkgConfig::LDNS)

tervanquil_add_benchmark(NAME TervanquilNetfilterBench
  SOURCES bench/NetfilterBench.cpp tests/Netfilter/NamespaceFixture.cpp
  LIBRARIES TervanquilNetfilter TervanquilFilterCore GTest::gtest)
