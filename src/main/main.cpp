#include <cstdio>
#include <exception>

#include "main/app.hpp"

// Errors are values once serving; only start-up code may throw.
int main(int argc, char** argv) {
  try {
    return korvald::run_app(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fputs("Error: unknown start-up failure\n", stderr);
  }
  return korvald::kExitError;
}
