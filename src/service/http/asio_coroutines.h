#pragma once
// Tells Asio that the compiler has C++20 coroutines where Asio cannot tell by itself. Included
// ahead of every Asio and Beast header: Asio settles its configuration at its first header.
//
// Boost 1.74's Asio recognises standard coroutines (co_await, awaitable, co_spawn) only under
// GCC; under MSVC it looks for the pre-standard /await mode and, in a C++20 build, takes a path
// that no longer compiles. Later Boost releases recognise MSVC themselves and define the same
// two switches to the same value, so saying it here too changes nothing there.
#if defined(_MSC_VER) && defined(__cpp_impl_coroutine)
#ifndef BOOST_ASIO_HAS_CO_AWAIT
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif
#ifndef BOOST_ASIO_HAS_STD_COROUTINE
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif
#endif
