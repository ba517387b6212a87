// Stands in for the library's verbose terminate handler, which prints the
// exception's demangled type to stderr: a GUI process has nowhere to show
// that line, and the handler drags in the demangler and printf. The
// launcher throws nothing; should the library ever terminate, it aborts.
#include <cstdlib>

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
