# TervanquilBase: what the layers above need and that is no model value: the
# actor helper (asio strands), the package's logger, how outside text is
# shown (ICU's character categories), the administrator
# check against the user database, and which Debian package vouches for a
# program (dpkg's database) and whether that package is the distribution's
# (apt's records), asked by the filter and the application alike.

tervanquil_core_layer(Base
  src/Base/CoreLog.cpp
  src/Base/SystemUsers.cpp
  src/Base/PackageIndex.cpp
  src/Base/PackageOrigins.cpp
  src/Base/PlatformProgram.cpp
  src/Base/TrustedFile.cpp
  src/Base/LiteralText.cpp)
target_link_libraries(TervanquilBase PUBLIC OrvCore Threads::Threads
  PRIVATE PkgConfig::SODIUM PkgConfig::LZ4 PkgConfig::ZLIB PkgConfig::ICU)

# The administrator groups are fixed at build time and looked up by name.
string(REPLACE ";" "," TERVANQUIL_ADMIN_GROUPS_TEXT "${TERVANQUIL_ADMIN_GROUPS}")
set_source_files_properties(src/Base/SystemUsers.cpp PROPERTIES
  COMPILE_DEFINITIONS "TERVANQUIL_ADMIN_GROUPS=\"${TERVANQUIL_ADMIN_GROUPS_TEXT}\"")

tervanquil_add_tests(NAME TervanquilBaseTests
  SOURCES tests/Base/SystemUsersTests.cpp tests/Base/LiteralTextTests.cpp tests/Base/TrustedFileTests.cpp
  LIBRARIES TervanquilBase)
