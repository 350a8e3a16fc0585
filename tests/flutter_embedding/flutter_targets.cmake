# The stand-in embedding's targets, under the names a Flutter app's Windows build gives the
# real ones: `flutter` (the engine's C API headers and its import library) and
# `flutter_wrapper_plugin` (the C++ client wrapper, compiled into each plug-in), plus
# `flutter_test_engine`, the test-only control of the engine that runners and tests use.
#
# Included both by this repository's build (tests/flutter_embedding/CMakeLists.txt) and by the
# app-like project of the app-side build test (tests/flutter_app/), so it relies on nothing
# of either: the settings the stand-in needs are set on its own targets, and nothing here
# leaks into the plug-in, which must build with whatever settings the app gives it.
set(FLUTTER_STAND_IN_DIR ${CMAKE_CURRENT_LIST_DIR})

# The engine library, built as flutter_windows.dll. The MinGW runtime is linked in so that
# the DLL needs nothing beside it but system libraries.
add_library(flutter_windows_engine SHARED ${FLUTTER_STAND_IN_DIR}/engine/engine.cpp)
set_target_properties(flutter_windows_engine PROPERTIES OUTPUT_NAME flutter_windows PREFIX "")
target_include_directories(flutter_windows_engine PUBLIC ${FLUTTER_STAND_IN_DIR}/include)
target_compile_definitions(flutter_windows_engine
                           PRIVATE FLUTTER_DESKTOP_LIBRARY _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN
                                   NOMINMAX UNICODE _UNICODE)
target_link_libraries(flutter_windows_engine PRIVATE user32)
if(MINGW)
  target_link_options(flutter_windows_engine PRIVATE -static -static-libgcc -static-libstdc++)
endif()

# The engine as plug-ins link it: its C API headers and its import library.
add_library(flutter INTERFACE)
target_include_directories(flutter INTERFACE ${FLUTTER_STAND_IN_DIR}/include)
target_link_libraries(flutter INTERFACE flutter_windows_engine)

# Test-only control of the engine (same library, own header).
add_library(flutter_test_engine INTERFACE)
target_include_directories(flutter_test_engine INTERFACE ${FLUTTER_STAND_IN_DIR}/engine)
target_link_libraries(flutter_test_engine INTERFACE flutter)

# The client wrapper, compiled into each plug-in.
add_library(flutter_wrapper_plugin STATIC
  ${FLUTTER_STAND_IN_DIR}/cpp_client_wrapper/core_implementations.cpp
  ${FLUTTER_STAND_IN_DIR}/cpp_client_wrapper/standard_codec.cpp)
target_include_directories(flutter_wrapper_plugin
                           PUBLIC ${FLUTTER_STAND_IN_DIR}/cpp_client_wrapper/include
                           PRIVATE ${FLUTTER_STAND_IN_DIR}/cpp_client_wrapper)
target_link_libraries(flutter_wrapper_plugin PUBLIC flutter)
