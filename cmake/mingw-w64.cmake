# Windows x64 cross build with Debian's MinGW-w64 (posix threads variant, so that
# std::thread and std::mutex exist). Programs are linked statically: they run under
# Wine, or on Windows, without MinGW's DLLs beside them.
#
# Nothing from the Linux system's include or library directories enters this build.
# The header-only libraries it needs (Boost, nlohmann/json) are offered through a
# directory of their own in the build tree that holds just those two header trees,
# and GoogleTest is built from Debian's sources with this same toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VANTREL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VANTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTREL_MINGW_TRIPLE}-windres)

set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests (and GoogleTest's discovery of them) run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run")

get_property(_vantrel_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT VANTREL_MINGW_DEPS_DIR)
    set(VANTREL_MINGW_DEPS_DIR "${CMAKE_BINARY_DIR}/mingw-deps")
endif()

# The libraries Debian has no Windows builds of (Qt, OpenSSL, libcurl, libzip, zlib),
# cross-built from Debian's sources by scripts/build-windows-deps into a prefix outside
# the checkout. Given as -DVANTREL_MINGW_PREFIX=..., or found through the script.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_MINGW_PREFIX VANTREL_MINGW_DEPS_DIR)
if(NOT VANTREL_MINGW_PREFIX AND DEFINED ENV{VANTREL_MINGW_PREFIX})
    set(VANTREL_MINGW_PREFIX "$ENV{VANTREL_MINGW_PREFIX}")
endif()
if(NOT VANTREL_MINGW_PREFIX AND NOT VANTREL_CORE_ONLY AND NOT _vantrel_in_try_compile AND NOT VANTREL_MINGW_NO_DEPS)
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps" --print
                    OUTPUT_VARIABLE _prefix ERROR_VARIABLE _why RESULT_VARIABLE _rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "The Windows libraries are not built yet: run scripts/build-windows-deps\n${_why}")
    endif()
    set(VANTREL_MINGW_PREFIX "${_prefix}" CACHE PATH "Cross-built libraries (scripts/build-windows-deps)")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${VANTREL_MINGW_TRIPLE} "${VANTREL_MINGW_DEPS_DIR}" ${VANTREL_MINGW_PREFIX})
if(VANTREL_MINGW_PREFIX)
    # Qt's cross build is driven by Debian's own host tools (moc, rcc, uic).
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
    set(OPENSSL_ROOT_DIR "${VANTREL_MINGW_PREFIX}")
    set(OPENSSL_USE_STATIC_LIBS ON)
    set(ZLIB_ROOT "${VANTREL_MINGW_PREFIX}")
    # pkg-config (libzip) reads only the prefix's own package files.
    set(ENV{PKG_CONFIG_LIBDIR} "${VANTREL_MINGW_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT _vantrel_in_try_compile AND NOT VANTREL_MINGW_NO_DEPS)
    set(_deps "${VANTREL_MINGW_DEPS_DIR}")
    file(MAKE_DIRECTORY "${_deps}/include")

    # Boost and nlohmann/json: their header trees alone, never /usr/include as a whole.
    foreach(_tree boost nlohmann)
        if(NOT EXISTS "${_deps}/include/${_tree}")
            if(NOT EXISTS "/usr/include/${_tree}")
                message(FATAL_ERROR "/usr/include/${_tree} is missing: install its -dev package (scripts/bootstrap)")
            endif()
            file(CREATE_LINK "/usr/include/${_tree}" "${_deps}/include/${_tree}" SYMBOLIC)
        endif()
    endforeach()

    set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
    set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "")
    set(Boost_INCLUDE_DIR "${_deps}/include" CACHE PATH "Boost headers for the Windows build" FORCE)

    # nlohmann/json's own package file points at /usr/include; ours points at the tree above.
    set(_json_dir "${_deps}/cmake/nlohmann_json")
    if(NOT EXISTS "${_json_dir}/nlohmann_jsonConfig.cmake")
        file(GLOB_RECURSE _json_headers /usr/include/nlohmann/*.hpp)
        set(_json_version "")
        foreach(_part MAJOR MINOR PATCH)
            foreach(_header IN LISTS _json_headers)
                file(STRINGS "${_header}" _line REGEX "#define NLOHMANN_JSON_VERSION_${_part} +[0-9]+")
                if(_line)
                    string(REGEX REPLACE ".*_${_part} +([0-9]+).*" "\\1" _number "${_line}")
                    list(APPEND _json_version ${_number})
                    break()
                endif()
            endforeach()
        endforeach()
        list(JOIN _json_version "." _json_version)
        file(WRITE "${_json_dir}/nlohmann_jsonConfig.cmake"
"if(NOT TARGET nlohmann_json::nlohmann_json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES \"${_deps}/include\")
endif()
")
        file(WRITE "${_json_dir}/nlohmann_jsonConfigVersion.cmake"
"set(PACKAGE_VERSION \"${_json_version}\")
if(PACKAGE_FIND_VERSION_MAJOR STREQUAL \"\" OR PACKAGE_FIND_VERSION_MAJOR EQUAL 3)
    if(NOT PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
        set(PACKAGE_VERSION_COMPATIBLE TRUE)
        if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
            set(PACKAGE_VERSION_EXACT TRUE)
        endif()
    endif()
endif()
")
    endif()
    set(nlohmann_json_DIR "${_json_dir}" CACHE PATH "nlohmann/json package for the Windows build" FORCE)

    # GoogleTest from Debian's sources, built once per build tree with this toolchain.
    set(_gtest_prefix "${_deps}/googletest")
    if(NOT EXISTS "${_gtest_prefix}/lib/cmake/GTest/GTestConfig.cmake" AND EXISTS /usr/src/googletest/CMakeLists.txt)
        message(STATUS "Building GoogleTest for Windows from /usr/src/googletest")
        execute_process(
            COMMAND ${CMAKE_COMMAND} -S /usr/src/googletest -B "${_deps}/googletest-build" -G Ninja
                    "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_FILE}" -DVANTREL_MINGW_NO_DEPS=ON
                    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_INSTALL_PREFIX=${_gtest_prefix}"
                    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
            RESULT_VARIABLE _rc OUTPUT_QUIET)
        if(_rc EQUAL 0)
            execute_process(COMMAND ${CMAKE_COMMAND} --build "${_deps}/googletest-build" --target install -j 2
                            RESULT_VARIABLE _rc OUTPUT_QUIET)
        endif()
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "GoogleTest for Windows could not be built (see ${_deps}/googletest-build)")
        endif()
    endif()
    set(GTest_DIR "${_gtest_prefix}/lib/cmake/GTest" CACHE PATH "GoogleTest package for the Windows build" FORCE)
endif()
