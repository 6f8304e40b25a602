// Boost.URL ships its compiled code as a source header and no library is
// installed for it; this is the one place it is built.
#include <boost/url/src.hpp>
