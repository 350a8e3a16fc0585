# Boost (header-only use of Asio and Beast), nghttp2 and GoogleTest for both targets.
find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # Debian's Boost headers serve the cross build too, but /usr/include itself must never
  # reach the MinGW include path: a folder holding only a link to boost is added instead.
  set(_boost_shim ${CMAKE_BINARY_DIR}/boost-shim)
  if(NOT EXISTS ${_boost_shim}/boost)
    file(MAKE_DIRECTORY ${_boost_shim})
    file(CREATE_LINK /usr/include/boost ${_boost_shim}/boost SYMBOLIC)
  endif()
  add_library(boost_headers INTERFACE)
  target_include_directories(boost_headers SYSTEM INTERFACE ${_boost_shim})
  target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)

  # nghttp2, cross-built as a static library by scripts/setup.sh.
  find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
  find_library(NGHTTP2_LIBRARY NAMES libnghttp2.a nghttp2 REQUIRED)
  add_library(nghttp2 INTERFACE)
  target_include_directories(nghttp2 SYSTEM INTERFACE ${NGHTTP2_INCLUDE_DIR})
  target_link_libraries(nghttp2 INTERFACE ${NGHTTP2_LIBRARY})
  target_compile_definitions(nghttp2 INTERFACE NGHTTP2_STATICLIB)

  if(HELPER_BUILD_TESTS)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
else()
  find_package(Boost 1.74 REQUIRED)
  add_library(boost_headers INTERFACE)
  target_link_libraries(boost_headers INTERFACE Boost::headers)
  if(WIN32)
    target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
  endif()

  find_package(PkgConfig QUIET)
  find_package(nghttp2 CONFIG QUIET) # vcpkg
  if(TARGET nghttp2::nghttp2)
    add_library(nghttp2 INTERFACE)
    target_link_libraries(nghttp2 INTERFACE nghttp2::nghttp2)
  else()
    pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
    add_library(nghttp2 INTERFACE)
    target_link_libraries(nghttp2 INTERFACE PkgConfig::NGHTTP2)
  endif()

  if(HELPER_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()
target_compile_definitions(boost_headers INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
if(MSVC)
  # Boost 1.74's Asio recognises standard coroutines (co_await, awaitable, co_spawn) only under
  # GCC; under MSVC it looks for the pre-standard /await mode and, in a C++20 build, takes a path
  # that no longer compiles. Later releases recognise MSVC themselves and set the same two
  # switches to the same value. Set for every file that sees Asio, whatever it includes first.
  target_compile_definitions(boost_headers INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()
