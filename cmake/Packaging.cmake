# What `cmake --install` lays out, and the Debian package of it:
# `cmake --workflow --preset package`, or `cpack -G DEB` in a build tree,
# writes flipper_<version>_<architecture>.deb.
install(TARGETS flipper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page and the changelog compressed, as Debian's policy asks; -n keeps
# the time stamp out, so that the same sources give the same package.
find_program(FLIPPER_GZIP gzip REQUIRED)
set(docs ${PROJECT_BINARY_DIR}/docs)
foreach(page flipper.1 changelog)
    add_custom_command(OUTPUT ${docs}/${page}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/${page} ${docs}/${page}
        COMMAND ${FLIPPER_GZIP} -9nf ${docs}/${page}
        DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}
        VERBATIM)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${docs}/flipper.1.gz ${docs}/changelog.gz)
install(FILES ${docs}/flipper.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence in Debian's machine-readable copyright format, made from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\nCopyright [^\n]*\n\n" "" licence "${licence}")
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence_text " ${licence}")
file(WRITE ${docs}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n\n"
    "Files: *\n"
    "Copyright: 2026 the flipper authors\n"
    "License: Expat\n"
    "${licence_text}\n")
install(FILES ${docs}/copyright ${docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian's notes on the package, which only the package carries.
install(FILES ${PROJECT_SOURCE_DIR}/docs/flipper.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME flipper COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/;${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_PACKAGE_VENDOR "the flipper authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dynamic-dispatch workload for timing compilers and CPUs")
set(CPACK_PACKAGE_DESCRIPTION
    "flipper COUNT sends COUNT tick() calls, each a virtual call through a
pointer to the base class, to a Flipper and then to a PeriodicFlipper, and
exits 0 printing nothing. The work is exactly 2 x COUNT dispatched calls and
one allocation and release per object, so that timing the program measures
what a virtual call costs with a given compiler on a given CPU.")
set(FLIPPER_PACKAGE_MAINTAINER "the flipper authors <flipper@example.org>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLIPPER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# llvm-strip, which CMake chooses for clang++, refuses a static glibc program
# (its .rela.plt links to no symbol table) and leaves it unstripped.
if(CMAKE_STRIP MATCHES "llvm-strip")
    find_program(FLIPPER_GNU_STRIP NAMES ${CMAKE_LIBRARY_ARCHITECTURE}-strip strip)
    if(FLIPPER_GNU_STRIP)
        set(CMAKE_STRIP ${FLIPPER_GNU_STRIP})
    endif()
endif()
# Debian's name for the target, which may not be the machine's that builds it.
set(deb_architectures x86_64=amd64 aarch64=arm64 riscv64=riscv64 i686=i386)
foreach(pair IN LISTS deb_architectures)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 processor)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL processor)
        list(GET pair 1 CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    endif()
endforeach()
# The static program needs nothing; a dynamically linked one, its libraries.
if(NOT FLIPPER_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
