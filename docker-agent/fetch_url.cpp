// Boost.URL compiled once into the program instead of linked as another shared library.
#include <boost/url/src.hpp>
