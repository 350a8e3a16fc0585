# Settings that targets take on by linking an INTERFACE target, never directory-wide: the
# service's layers, its tests, the plug-in and the stand-in embedding each choose their own.

# Warnings are errors on every compiler we build with.
add_library(project_warnings INTERFACE)
if(MSVC)
  target_compile_options(project_warnings INTERFACE /W4 /WX /permissive-)
else()
  target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                    -Wno-sign-conversion -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports impossible overlaps inside std::string's own concatenation once it inlines
    # at -O2 and above (GCC bug 105329); the warning says nothing about our code there.
    target_compile_options(project_warnings INTERFACE -Wno-restrict)
  endif()
endif()
function(helper_warnings target)
  target_link_libraries(${target} PRIVATE project_warnings)
endfunction()

# MinGW programs carry their C and C++ runtimes inside, so that they run on Windows (and under
# Wine) without MinGW's DLLs beside them.
add_library(mingw_static_runtime INTERFACE)
if(MINGW)
  target_link_options(mingw_static_runtime INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# Sanitizers of the Linux builds (HELPER_SANITIZE) and the fuzzers' coverage instrumentation
# (HELPER_FUZZ), for the service's code and everything that tests it.
add_library(helper_instrumentation INTERFACE)
if(HELPER_SANITIZE)
  target_compile_options(helper_instrumentation INTERFACE -fsanitize=${HELPER_SANITIZE} -fno-omit-frame-pointer
                                                          -fno-sanitize-recover=all)
  target_link_options(helper_instrumentation INTERFACE -fsanitize=${HELPER_SANITIZE})
  if(HELPER_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are invisible to TSan; g++ says so for every file that includes them.
    target_compile_options(helper_instrumentation INTERFACE -Wno-tsan)
  endif()
endif()
if(HELPER_FUZZ)
  target_compile_options(helper_instrumentation INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                          -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(helper_instrumentation INTERFACE -fsanitize=address,undefined)
  # Boost 1.74 only looks for clang's pre-standard coroutines; clang 14 has the standard ones.
  target_compile_definitions(helper_instrumentation INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1
                                                              BOOST_ASIO_HAS_STD_COROUTINE=1)
  # clang 14 cannot emit UBSan's function-type check for coroutine frames.
  target_compile_options(helper_instrumentation INTERFACE -fno-sanitize=function)
endif()

# What the service's own code is compiled with: Windows 10 headers, wide-character API names.
add_library(helper_settings INTERFACE)
target_link_libraries(helper_settings INTERFACE project_warnings mingw_static_runtime helper_instrumentation)
if(WIN32)
  target_compile_definitions(helper_settings INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE
                                                       _UNICODE)
endif()

# Gives a Windows program the version resource of service/windows/version.rc with `version`
# (major.minor.patch) as its file and product version.
function(helper_version_resource target version)
  string(REPLACE "." ";" parts "${version}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 patch)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/service/windows/version.rc)
  target_compile_definitions(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:HELPER_VERSION_MAJOR=${major}>
                             $<$<COMPILE_LANGUAGE:RC>:HELPER_VERSION_MINOR=${minor}>
                             $<$<COMPILE_LANGUAGE:RC>:HELPER_VERSION_PATCH=${patch}>)
endfunction()
