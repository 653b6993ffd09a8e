// Asio's non-template code, compiled once here instead of in every unit that
// includes an Asio header (BOOST_ASIO_SEPARATE_COMPILATION, set for the whole
// tree in the top-level CMakeLists.txt). A sanitizer build spends a fifth of
// an Asio-heavy unit's compile time on these inline definitions.
#include <boost/asio/impl/src.hpp>
