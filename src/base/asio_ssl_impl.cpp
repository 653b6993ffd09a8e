// Asio's TLS streams, compiled once (see asio_impl.cpp). Only programs that
// use TLS pull this object from the archive, and they link OpenSSL already.
#include <boost/asio/ssl/impl/src.hpp>
